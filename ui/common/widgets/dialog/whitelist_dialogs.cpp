/*
 * Edits the ID and IP whitelists, each stored as one comma-separated option. changeIdWhiteList and
 * changeWhiteList pass their key, texts and kind to showWhitelistDialog, which reads the option
 * and shows one entry per line. On OK, whitelistValue splits, checks and joins the text; a bad
 * entry is reported in the dialog, while a good list goes to a spawned task that stores it, runs
 * update and closes. An empty list is stored as the default value from the options, and that value
 * is shown as an empty field.
 */
#include "common/widgets/dialog/whitelist_dialogs.hpp"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "common/observable.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

// Blanks as the entry separator knows them (the line-break and space characters, not the
// next-line control character), commas and semicolons.
const QRegularExpression& separators() {
  static const QRegularExpression re(
      QStringLiteral("[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
                     "\\x{205F}\\x{3000}\\x{FEFF},;]+"));
  return re;
}

const QRegularExpression& ipv4() {
  // Each of the four numbers is 0 to 255 without leading zeros, so a part written 010 is refused.
  // The optional prefix length runs from 1 to 32; /0 and /33 do not match.
  static const QRegularExpression re(QStringLiteral(
      R"(^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.)"
      R"((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0))"
      R"((\/([1-9]|[1-2][0-9]|3[0-2])){0,1}$)"));
  return re;
}

// The address form with "::" and groups on each side, or eight groups, and an optional
// prefix length. A run of groups without separators, "(?:H{1,4})*", is the same language
// as "H*": written so, a long run of hex digits is rejected in linear time instead of
// trying every way to cut it into groups.
const QRegularExpression& ipv6() {
  static const QRegularExpression re(QStringLiteral(
      R"(^(?:[0-9A-Fa-f]*(?::[0-9A-Fa-f]{1,4})*::[0-9A-Fa-f]*(?::[0-9A-Fa-f]{1,4})*)"
      R"(|[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){7})(?:\/(?:[1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8]))?$)"));
  return re;
}

struct ListSpec {
  const char* key;
  const char* title;
  std::vector<const char*> tips;
  WhitelistKind kind;
  const char* errorWord;
};

struct WhitelistState : QObject {
  Rx<QString> message;
  Rx<bool> inProgress{false};
};

// spec is taken by value because the coroutine still uses it after the await, when a temporary of
// the caller would be gone. ctx is a reference and must outlive the task.
QCoro::Task<> showWhitelistDialog(InstanceContext& ctx, std::function<void()> update, ListSpec spec) {
  const QString emptyValue = ctx.options().defaultOptionWhitelist();
  auto read = ctx.bind().mainGetOption(spec.key);
  const std::string storedText = co_await read;
  const QString stored = QString::fromStdString(storedText);
  const QString initial = stored == emptyValue ? QString() : stored.split(',').join('\n');
  // A fixed option can be viewed but not changed: the field is disabled, and Clear and OK are left
  // out.
  const bool fixed = ctx.options().isOptionFixed(spec.key);
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("WhitelistDialog");
    auto* state = new WhitelistState;
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    for (const char* tip : spec.tips) col->addWidget(selectableText(ctx, tip, content, 14));
    QPointer<QPlainTextEdit> field = new QPlainTextEdit(content);
    field->setObjectName("WhitelistField");
    field->setPlainText(initial);
    field->setEnabled(!fixed);
    field->setTabChangesFocus(true);
    col->addWidget(field);
    auto* error = new QLabel(content);
    error->setObjectName("FieldError");
    error->setStyleSheet("QLabel { color: #F44336; }");
    error->setWordWrap(true);
    bindView(error, [error, state, &ctx] {
      const QString msg = state->message.value();
      error->setVisible(!msg.isEmpty());
      error->setText(msg.isEmpty() ? QString() : ctx.translator().translate(msg));
    });
    col->addWidget(error);
    auto* progress = linearProgress(content);
    bindView(progress, [progress, state] { progress->setVisible(state->inProgress.value()); });
    col->addWidget(progress);

    InstanceContext* c = &ctx;
    const std::string key = spec.key;
    auto store = [c, key, update, close](QString value) {
      spawn(
          [c, key, update, close, value]() -> QCoro::Task<> {
            auto set = c->bind().mainSetOption(key, value.toStdString());
            co_await set;
            if (update) update();
            close(true);
          },
          &c->log(), "whitelist");
    };
    // The old error is dropped and the bar shown before the check. A failing entry takes the bar
    // away again and keeps the dialog open; a good value leaves it up while store runs. Clear
    // skips the check and stores the default value directly.
    auto ok = [c, state, field, rebuild, store, kind = spec.kind, word = QString(spec.errorWord), emptyValue] {
      if (!field) return;
      state->message.set(QString());
      state->inProgress.set(true);
      rebuild();
      WhitelistValue v = whitelistValue(field->toPlainText(), kind, emptyValue);
      if (v.failing) {
        state->message.set(c->translator().translate(word) + " " + *v.failing);
        state->inProgress.set(false);
        rebuild();
        return;
      }
      store(v.value);
    };
    auto clear = [store, emptyValue] { store(emptyValue); };
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, spec.title);
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true})};
    if (!fixed) {
      f.actions.push_back(dialogButton(ctx, "Clear", clear, {.isOutline = true}));
      f.actions.push_back(dialogButton(ctx, "OK", ok));
    }
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
  // Done after show, once the field is part of a view. The last tag is taken as the dialog just
  // opened, and the field is found in it by object name.
  if (!fixed && !m.tags().empty()) {
    if (QWidget* view = m.viewOf(m.tags().back()))
      if (auto* field = view->findChild<QPlainTextEdit*>("WhitelistField")) field->setFocus();
  }
}

}  // namespace

// The text must come trimmed, or blanks at its ends would give empty pieces. A run of separators
// counts as one, so "a, b" gives two pieces. For ",a" the id kind drops the empty first piece,
// while the ip kind keeps it and it then fails as an entry.
QStringList splitWhitelist(const QString& trimmedText, WhitelistKind kind) {
  return trimmedText.split(separators(), kind == WhitelistKind::id ? Qt::SkipEmptyParts : Qt::KeepEmptyParts);
}

// IDs are checked for control characters alone (0 to 31 and 127 to 159), by whole code points, so
// a wildcard such as * passes. An IP entry has to match one of the two address forms.
bool isValidWhitelistEntry(const QString& entry, WhitelistKind kind) {
  if (kind == WhitelistKind::id) {
    for (char32_t cp : entry.toUcs4())
      if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    return true;
  }
  return ipv4().match(entry).hasMatch() || ipv6().match(entry).hasMatch();
}

// Returns either the text to store or the first entry that failed, in which case the value is
// empty. "a b;c" of the id kind becomes "a,b,c".
WhitelistValue whitelistValue(const QString& fieldText, WhitelistKind kind, const QString& emptyListValue) {
  const QString text = fieldText.trimmed();
  QString value;
  if (!text.isEmpty()) {
    const QStringList pieces = splitWhitelist(text, kind);
    for (const QString& p : pieces)
      if (!isValidWhitelistEntry(p, kind)) return {{}, p};
    value = pieces.join(',');
  }
  // The value is empty for blank text and also for an id text of separators alone: ";;" is not
  // blank but splits into no pieces.
  if (value.trimmed().isEmpty()) value = emptyListValue;
  return {value, std::nullopt};
}

QCoro::Task<> changeIdWhiteList(InstanceContext& ctx, std::function<void()> update) {
  return showWhitelistDialog(ctx, std::move(update),
                             {"id-whitelist",
                              "ID whitelisting",
                              {"whitelist_sep", "id_whitelist_wildcard_tip", "id_whitelist_caveat_tip"},
                              WhitelistKind::id,
                              "Invalid ID"});
}

QCoro::Task<> changeWhiteList(InstanceContext& ctx, std::function<void()> update) {
  return showWhitelistDialog(ctx, std::move(update),
                             {"whitelist", "IP Whitelisting", {"whitelist_sep", "whitelist_cidr_tip"},
                              WhitelistKind::ip, "Invalid IP"});
}

}  // namespace korvane
