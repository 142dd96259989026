/*
 * Shows the address book of the signed-in user: a side panel with book selector, tag chips and
 * permission icons beside the peer cards, plus the menus and dialogs that edit it. The model
 * behind abModelOf(ctx) is the shared state; chips, menus and dialogs write to it, and the pane
 * listens to it and rebuilds what changed. Listeners on the current book have to be moved whenever
 * another book becomes current, which watchCurrentBook does. Rebuilds of the pane's state and side
 * panel are queued and merged, so a widget is not replaced in the middle of its own event.
 */
#include "common/widgets/address_book.hpp"

#include <QAction>
#include <QColorDialog>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextCursor>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "common/debug_log.hpp"
#include "common/formatter/id_formatter.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/address_book_dialogs.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "common/widgets/peer_card.hpp"
#include "common/widgets/peer_card_menu.hpp"
#include "common/widgets/peer_tab_page.hpp"
#include "common/widgets/peers_view.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/network_error_widget.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

constexpr char16_t kGlyphMore = 0xE5D4;
constexpr char16_t kGlyphCloudOff = 0xE2C1;
constexpr char16_t kGlyphEdit = 0xE3C9;
constexpr char16_t kGlyphSecurity = 0xE32A;
constexpr char16_t kGlyphPerson = 0xE7FD;
constexpr char16_t kGlyphArrowDown = 0xE5C5;
const QColor kAmber(0xFF, 0xC1, 0x07);
// Shared by three places that must agree: the fixed width of the panel, the widest chip that fits
// in it and the narrowest book list.
constexpr int kSidePanelWidth = 200;
constexpr int kLongPressMs = 500;

QString ttr(InstanceContext& ctx, const QString& text) { return ctx.translator().translate(text); }

// On is stored as "Y" for each client; how off is written depends on whether the client is a
// custom one, so callers pass a bool and leave the text to this function.
QString optionText(InstanceContext& ctx, bool on) {
  if (on) return "Y";
  return ctx.options().isCustomClient() ? "N" : "";
}

// Shows the tooltip at once on entering, not after the usual wait.
class InstantToolTip : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Enter) {
      if (auto* w = qobject_cast<QWidget*>(watched)) QToolTip::showText(QCursor::pos(), w->toolTip(), w);
    }
    // False lets the event go on to the label, which still handles the enter event itself.
    return false;
  }
};

// A submit flag and the error text of an open dialog; it goes with the dialog's content.
struct AbDialogState : QObject {
  bool inProgress = false;
  bool passwordVisible = false;
  std::optional<QString> error;
  // Tags marked in the add-ID dialog. The list is separate from the model's selectedTags, so
  // marking a tag for a new peer does not change the filter of the pane behind the dialog.
  RxList<QString> chosen;
};

CustomAlertDialog* dialogFrame(InstanceContext& ctx, const QString& title, QWidget* content,
                               std::function<void()> submit, std::function<void()> cancel) {
  CustomAlertDialog::Fields f;
  f.title = dialogTitle(ctx, title);
  f.content = content;
  f.maxContentWidth = kAbDialogMaxWidth;
  f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", submit)};
  // The buttons above took copies of both callbacks, so these moves have to stay after them;
  // moving earlier would leave the buttons with empty functions.
  f.onSubmit = std::move(submit);
  f.onCancel = std::move(cancel);
  return new CustomAlertDialog(std::move(f));
}

// A row of the add-ID dialog: the label (at least 100 wide, 10 after it) and the field.
QWidget* fieldRow(QWidget* label, QWidget* field, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 8);
  h->setSpacing(10);
  label->setMinimumWidth(100);
  // Aligned to the top so that the label stays beside the first line when the field is taller, as
  // with the note and its counter.
  h->addWidget(label, 0, Qt::AlignTop);
  field->setMinimumWidth(200);
  h->addWidget(field, 1);
  return row;
}

QLabel* rowLabel(InstanceContext& ctx, const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  bindText(l, translated(ctx, text));
  return l;
}

// Outlined in the theme's background colour, corners of radius 12.
class SidePanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Window), 1));
    p.setBrush(Qt::NoBrush);
    // The one-pixel pen is centred on its path, so the rectangle is drawn in by half a pixel to
    // keep the whole line inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

void toggleIn(RxList<QString>& list, const QString& name) {
  // remove() both takes the name out and tells whether it was there, so one call decides between
  // the two directions.
  if (!list.remove(name)) list.add(name);
}

}  // namespace

// ---- pure parts -------------------------------------------------------------------------

std::vector<std::optional<QString>> abSelectorItems(const AbModel& ab) {
  // The personal book comes first, then a divider, then the others without regard to case. With
  // the names "beta", personal and "Alpha" the result is personal, nullopt, "Alpha", "beta". The
  // nullopt entry is the divider, and it is left out when nothing would follow it.
  std::vector<QString> names = ab.addressBookNames();
  const bool personal = std::find(names.begin(), names.end(), kPersonalAbName) != names.end();
  std::vector<QString> others;
  for (auto& n : names)
    if (n != kPersonalAbName) others.push_back(n);
  // Names that differ only in case compare equal, and the stable sort keeps them in the model's
  // order, so the list does not jump between openings.
  std::stable_sort(others.begin(), others.end(),
                   [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
  std::vector<std::optional<QString>> out;
  if (personal) {
    out.emplace_back(kPersonalAbName);
    if (names.size() >= 2) out.emplace_back(std::nullopt);
  }
  for (auto& n : others) out.emplace_back(n);
  return out;
}

// Works on a copy, so sorting for display leaves the order in the model alone. The untagged entry
// is inserted after the sort to stay in front, and it is there even when the book has no tags.
std::vector<QString> abChipNames(AbModel& ab) {
  std::vector<QString> tags = ab.currentAbTags().items();
  if (ab.sortTags()) std::stable_sort(tags.begin(), tags.end());  // code units: upper case first
  tags.insert(tags.begin(), kUntaggedTag);
  return tags;
}

std::vector<QString> splitAbTagText(const QString& text) {
  // A run of separators counts as one, so "home, work;lab" gives three names and no empty ones
  // between them. The Unicode option lets \s match wide spaces such as the ideographic one.
  static const QRegularExpression sep(QStringLiteral("[\\s,;\\n]+"),
                                      QRegularExpression::UseUnicodePropertiesOption);
  // Without the trim, a newline at the end of the typed text would produce an empty last name.
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  std::vector<QString> out;
  for (const QString& part : t.split(sep)) out.push_back(part);
  return out;
}

// Returns nullopt when the name can be used. The old name passes although the book contains it,
// since keeping it is no clash; the caller then skips the rename.
std::optional<QString> abTagRenameError(InstanceContext& ctx, const QString& oldName, const QString& newName) {
  if (newName.isEmpty()) return ttr(ctx, "Can not be empty");
  if (newName != oldName && abModelOf(ctx).currentAbTags().contains(newName)) return ttr(ctx, "Already exists");
  return std::nullopt;
}

// ---- menus ------------------------------------------------------------------------------

std::shared_ptr<MenuEntryButton> getEntry(const QString& title, std::function<void()> action) {
  auto e = std::make_shared<MenuEntryButton>();
  // The label is made when the menu asks for it, because the text style is known only then. The
  // title is captured by value and so outlives the caller's string.
  e->labelBuilder = [title](const MenuTextStyle& st) -> QWidget* {
    auto* l = new QLabel(title);
    applyTextStyle(l, st);
    return l;
  };
  e->action = std::move(action);
  e->dismissOnClicked = true;
  return e;
}

QString menuEntryTitle(const std::shared_ptr<MenuEntryBase>& entry) {
  if (auto sw = std::dynamic_pointer_cast<MenuEntrySwitchBase>(entry)) return sw->text;
  if (auto b = std::dynamic_pointer_cast<MenuEntryButton>(entry)) {
    if (!b->labelBuilder) return {};
    // A button entry keeps no plain text, so a throwaway label is built to read it from; the
    // unique_ptr frees it on each return.
    std::unique_ptr<QWidget> w(b->labelBuilder(MenuTextStyle{}));
    if (auto* l = qobject_cast<QLabel*>(w.get())) return l->text();
    return {};
  }
  if (std::dynamic_pointer_cast<MenuEntryDivider>(entry)) return QStringLiteral("-");
  return {};
}

namespace {

// A switch over a local option of the core: read now, written as the boolean-option rule
// says, then `after` with the new value; disabled while the option is fixed.
std::shared_ptr<MenuEntryBase> optionSwitch(InstanceContext& ctx, const QString& text, const QString& key,
                                            std::function<bool()> getter,
                                            std::function<QCoro::Task<>(bool)> setter) {
  auto sw = makeMenuEntrySwitch(
      text, [getter]() -> QCoro::Task<bool> { co_return getter(); }, std::move(setter));
  sw->dismissOnClicked = true;
  // Decided once, when the entry is made. The menus build fresh entries at each opening, so a
  // changed option rule shows the next time.
  sw->enabled = std::make_shared<Rx<bool>>(!ctx.options().isOptionFixed(key));
  return sw;
}

// Stores the option without waiting before `apply` runs, then lets the store finish so the
// switch reads back what was written.
QCoro::Task<> storeLocalOption(InstanceContext* ctx, QString key, bool on, std::function<void(bool)> apply) {
  // The key and the callback are parameters by value and live in the coroutine's frame, so they
  // are still valid after the wait even though the menu that started it is gone.
  auto store = ctx->bind().mainSetLocalOption(key.toStdString(), optionText(*ctx, on).toStdString());
  apply(on);
  co_await store;
}

}  // namespace

// Setting sortTags on the model is what reorders the chips: the pane listens to that field and
// rebuilds the side panel, where abChipNames reads it again.
std::shared_ptr<MenuEntryBase> sortMenuItem(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return optionSwitch(
      ctx, ttr(ctx, "Sort tags"), "sync-ab-tags", [c] { return shouldSortTags(c->platformFFI()); },
      [c](bool on) { return storeLocalOption(c, "sync-ab-tags", on, [c](bool v) { abModelOf(*c).sortTags = v; }); });
}

// Unlike the sort and filter switches, this one leaves the change to the model's own setter and
// does not go through storeLocalOption.
std::shared_ptr<MenuEntryBase> syncMenuItem(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return optionSwitch(
      ctx, ttr(ctx, "Sync with recent sessions"), "sync-ab-with-recent-sessions",
      [c] { return shouldSyncAb(c->platformFFI()); }, [c](bool on) { return abModelOf(*c).setShouldAsync(on); });
}

// The pane does not listen to filterByIntersection, so flipping this switch leaves the tag column
// as it is; the value only goes to the model.
std::shared_ptr<MenuEntryBase> filterMenuItem(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return optionSwitch(ctx, ttr(ctx, "Filter by intersection"), "filter-ab-by-intersection",
                      [c] { return filterAbTagByIntersection(c->platformFFI()); },
                      [c](bool on) {
                        return storeLocalOption(c, "filter-ab-by-intersection", on,
                                                [c](bool v) { abModelOf(*c).filterByIntersection = v; });
                      });
}

// The entries depend on two facts read once at opening. A read-only book outside legacy mode gets
// just two, unselect and filter, while a writable one there gets six and a divider; the sort
// switch appears only in legacy mode.
std::vector<std::shared_ptr<MenuEntryBase>> abPaneMenuEntries(InstanceContext& ctx) {
  AbModel& ab = abModelOf(ctx);
  const bool writable = ab.isWritable(ab.current());
  const bool legacy = ab.legacyMode();
  // The actions run after this function has returned, so they capture the context's address and
  // ask for the model again instead of holding the local reference.
  InstanceContext* c = &ctx;
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  if (writable) {
    out.push_back(getEntry(ttr(ctx, "Add ID"), [c] { addIdToCurrentAb(*c); }));
    out.push_back(getEntry(ttr(ctx, "Add Tag"), [c] { abAddTag(*c); }));
  }
  out.push_back(getEntry(ttr(ctx, "Unselect all tags"), [c] { abModelOf(*c).unsetSelectedTags(); }));
  if (legacy) out.push_back(sortMenuItem(ctx));
  if (writable) out.push_back(syncMenuItem(ctx));
  out.push_back(filterMenuItem(ctx));
  if (!legacy && writable) {
    out.push_back(std::make_shared<MenuEntryDivider>());
    out.push_back(getEntry(ttr(ctx, "ab_web_console_tip"), [c] {
      spawn([c]() -> QCoro::Task<> {
        auto asking = c->bind().mainGetApiServer();
        std::string address = co_await asking;
        // With no server address there is no page to open, and the entry ends without a message.
        if (address.empty()) co_return;
        c->single<UrlLauncher>().openWebLink(QString::fromStdString(address));
      }, &c->log(), "ab web console");
    }));
  }
  return out;
}

std::vector<std::shared_ptr<MenuEntryBase>> abTagMenuEntries(InstanceContext& ctx, const QString& name,
                                                             QWidget* context) {
  InstanceContext* c = &ctx;
  // The side panel may be rebuilt while the menu is open, which deletes the chip. The QPointer
  // then turns null and the colour dialog opens without an owner instead of using a dangling
  // pointer.
  QPointer<QWidget> parent(context);
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  out.push_back(getEntry(ttr(ctx, "Rename"), [c, name] {
    RenameDialogOptions o;
    o.validator = [c, name](const QString& n) { return abTagRenameError(*c, name, n); };
    renameDialog(*c, name, [c, name](QString newName) {
      // The validator lets the unchanged name through, so this check is what keeps it from being
      // sent as a rename.
      if (newName != name) detachAwait(abModelOf(*c).renameTag(name, newName), &c->log(), "renameTag");
    }, o);
  }));
  out.push_back(getEntry(ttr(ctx, "Change Color"), [c, name, parent] { changeAbTagColorDialog(*c, name, parent); }));
  out.push_back(getEntry(ttr(ctx, "Delete"), [c, name] {
    detachAwait(abModelOf(*c).deleteTag(name), &c->log(), "deleteTag");
  }));
  return out;
}

// ---- dialogs ----------------------------------------------------------------------------

void changeAbTagColorDialog(InstanceContext& ctx, const QString& name, QWidget* parent) {
  const QColor start = QColor::fromRgba(abModelOf(ctx).getCurrentAbTagColor(name));
  QWidget* owner = parent ? parent->window() : nullptr;
  // The basic colours and the hue-saturation-value picker of the toolkit's dialog.
  auto* dialog = new QColorDialog(start, owner);
  dialog->setObjectName("AbTagColorDialog");
  // The toolkit's own dialog is forced, so that the options set here and the object name apply to
  // the same widget on each platform.
  dialog->setOption(QColorDialog::DontUseNativeDialog);
  dialog->setOption(QColorDialog::ShowAlphaChannel, false);
  dialog->setWindowTitle(ttr(ctx, "Change Color"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  InstanceContext* c = &ctx;
  QObject::connect(dialog, &QColorDialog::colorSelected, dialog, [c, name, start](const QColor& chosen) {
    // Accepting the colour that was already set sends nothing to the model. The comparison is with
    // the colour at opening, not with one changed meanwhile.
    if (!chosen.isValid() || chosen.rgba() == start.rgba()) return;
    // rgba() is an unsigned 32-bit value with alpha on top. Opaque red, 0xFFFF0000, is 4294901760
    // and stays positive in 64 bits, where an int would turn negative.
    detachAwait(abModelOf(*c).setTagColor(name, int64_t(chosen.rgba())), &c->log(), "setTagColor");
  });
  // open() returns at once, so the choice arrives through colorSelected, and WA_DeleteOnClose
  // frees the dialog afterwards.
  dialog->open();
}

void addIdToCurrentAb(InstanceContext& ctx) {
  AbModel& ab = abModelOf(ctx);
  // A full book is refused before a dialog opens, so the user does not fill in fields for nothing.
  if (ab.isCurrentAbFull()) return;
  // A copy taken at opening: tags added or removed while the dialog is up do not appear in it.
  const std::vector<QString> tags = ab.currentAbTags().items();
  const bool shared = !ab.current().isPersonal();
  OverlayDialogManager& m = dialogManagerOf(ctx);
  // Lets the coroutine in submit find out after its wait whether the dialog manager still exists;
  // close and rebuild are called only if it does.
  std::weak_ptr<bool> alive = m.aliveToken();
  // The builder captures by reference and therefore has to run before this function returns. What
  // lives longer, such as submit and the field handlers, captures by value.
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("AddIdDialog");
    auto* state = new AbDialogState;
    // As a child of the content the state is freed with it, so a live guard on the content also
    // means that the raw state pointer is valid.
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // ID: a red "*" before the untranslated label.
    auto* idLabel = new QLabel(content);
    idLabel->setObjectName("IdLabel");
    idLabel->setTextFormat(Qt::RichText);
    idLabel->setText("<span style='color:#ff0000'>*</span>ID");
    QFont f14 = idLabel->font();
    f14.setPixelSize(14);
    idLabel->setFont(f14);
    QPointer<QLineEdit> idEdit = new QLineEdit;
    idEdit->setObjectName("Id");
    auto* idField = new DialogTextField(idEdit, std::nullopt, QString(), {}, content);
    idField->setObjectName("IdField");
    if (auto* err = idField->errorLine()) err->setWordWrap(true);
    bindView(idField, [idField, state] { idField->setErrorText(state->error); });
    // The ID is regrouped while typed.
    auto shown = std::make_shared<QString>();
    // textEdited reports typing only, so the setText below does not call this handler again. The
    // line edit hands over just the new text, so the last formatted one is kept in shown as the
    // old value.
    QObject::connect(idEdit, &QLineEdit::textEdited, idEdit, [idEdit, shown](const QString& text) {
      if (!idEdit) return;
      TextEditingValue oldValue{*shown, int(shown->size()), int(shown->size())};
      TextEditingValue newValue{text, idEdit->cursorPosition(), idEdit->cursorPosition()};
      TextEditingValue v = IDTextInputFormatter::formatEditUpdate(oldValue, newValue);
      *shown = v.text;
      if (idEdit->text() != v.text) idEdit->setText(v.text);
      // setText puts the cursor at the end, so the position is restored after it, clamped to the
      // formatted text.
      idEdit->setCursorPosition(std::clamp(v.selectionExtent, 0, int(v.text.size())));
    });
    col->addWidget(fieldRow(idLabel, idField, content));

    QPointer<QLineEdit> alias = new QLineEdit(content);
    alias->setObjectName("Alias");
    col->addWidget(fieldRow(rowLabel(ctx, "Alias", content), alias, content));

    QPointer<QLineEdit> password;
    // Only a book that is not personal asks for a password. Otherwise the pointer stays null, and
    // submit passes an empty password.
    if (shared) {
      password = new QLineEdit(content);
      password->setObjectName("Password");
      password->setEchoMode(QLineEdit::Password);
      auto* eye = password->addAction(materialIcon(MaterialIcon::visibilityOff, 16, QColor(Qt::gray)),
                                      QLineEdit::TrailingPosition);
      eye->setObjectName("PasswordEye");
      QObject::connect(eye, &QAction::triggered, password, [password, eye, state] {
        if (!password) return;
        state->passwordVisible = !state->passwordVisible;
        password->setEchoMode(state->passwordVisible ? QLineEdit::Normal : QLineEdit::Password);
        eye->setIcon(materialIcon(state->passwordVisible ? MaterialIcon::visibility : MaterialIcon::visibilityOff,
                                  16, QColor(Qt::gray)));
      });
      auto* row = fieldRow(rowLabel(ctx, "Password", content), password, content);
      row->setObjectName("PasswordRow");
      col->addWidget(row);
    }

    auto* noteBox = new QWidget(content);
    auto* nv = new QVBoxLayout(noteBox);
    nv->setContentsMargins(0, 0, 0, 0);
    QPointer<QPlainTextEdit> note = new QPlainTextEdit(noteBox);
    note->setObjectName("Note");
    QFontMetrics fm(note->font());
    // The twelve extra pixels leave room around the text: with a line spacing of 17 the field is
    // between 29 and 63 pixels high, that is one to three lines.
    note->setMinimumHeight(fm.lineSpacing() + 12);
    note->setMaximumHeight(fm.lineSpacing() * 3 + 12);
    auto* counter = new QLabel(QString("0/%1").arg(kAbNoteMaxLength), noteBox);
    counter->setObjectName("NoteCounter");
    counter->setAlignment(Qt::AlignRight);
    QObject::connect(note, &QPlainTextEdit::textChanged, note, [note, counter] {
      const QString t = note->toPlainText();
      if (t.size() > kAbNoteMaxLength) {
        QTextCursor cursor = note->textCursor();
        // Setting the shortened text fires textChanged again. That inner call finds a text of
        // exactly the allowed length and updates the counter, so the outer one returns without
        // doing it. What is cut is the end of the note, wherever the insertion was made.
        note->setPlainText(t.left(kAbNoteMaxLength));
        cursor.movePosition(QTextCursor::End);
        note->setTextCursor(cursor);
        return;
      }
      counter->setText(QString("%1/%2").arg(t.size()).arg(kAbNoteMaxLength));
    });
    nv->addWidget(note);
    nv->addWidget(counter);
    col->addWidget(fieldRow(rowLabel(ctx, "Note", content), noteBox, content));

    if (!tags.empty()) {
      auto* heading = rowLabel(ctx, "Tags", content);
      heading->setObjectName("TagsHeading");
      col->addWidget(heading);
      auto* chips = new FlowRow(0, 0, content);
      chips->setObjectName("AbTags");
      InstanceContext* c = &ctx;
      // These chips toggle the dialog's own list and are made without the action menu, so a tag
      // cannot be renamed or deleted from inside the dialog.
      for (const QString& t : tags) {
        chips->addItem(
            new AddressBookTag(*c, t, state->chosen, [state, t] { toggleIn(state->chosen, t); }, false, chips));
      }
      col->addWidget(chips);
    }
    if (shared) {
      auto* warning = new QWidget(content);
      warning->setObjectName("ShareWarning");
      auto* h = new QHBoxLayout(warning);
      h->setContentsMargins(0, 4, 0, 0);
      auto* icon = new QLabel(warning);
      icon->setPixmap(materialPixmap(MaterialIcon::info, 16, kAmber));
      h->addWidget(icon, 0, Qt::AlignTop);
      auto* text = new QLabel(warning);
      text->setWordWrap(true);
      QFont f = text->font();
      f.setPixelSize(12);
      text->setFont(f);
      bindText(text, translated(ctx, "share_warning_tip"));
      h->addWidget(text, 1);
      col->addWidget(warning);
    }
    QProgressBar* bar = linearProgress(content);
    bar->setObjectName("DialogProgress");
    bindView(bar, [bar, state] { bar->setVisible(state->inProgress); });
    col->addWidget(bar);
    idEdit->setFocus();

    QPointer<QWidget> guard(content);
    InstanceContext* c = &ctx;
    // Runs the checks that need no wait first and starts the coroutine only when they pass. The
    // dialog stays open on an error, with the typed values kept, and closes once the model reports
    // success.
    auto submit = [c, state, guard, idEdit, alias, password, note, shared, rebuild, close, alive] {
      if (!guard || !idEdit) return;
      state->inProgress = true;
      state->error.reset();
      // inProgress and error are plain fields that notify nobody, so rebuild() has to follow a
      // change for the bar and the error line to show it.
      rebuild();
      const QString id = trimID(idEdit->text());
      // An empty ID closes the dialog and adds nothing.
      if (id.isEmpty()) {
        close(true);
        return;
      }
      AbModel& model = abModelOf(*c);
      // A clash is looked for in the current book only. Testing it here shows the error under the
      // field without starting a request.
      if (model.idContainByCurrent(id)) {
        state->inProgress = false;
        state->error = ttr(*c, "ID already exists");
        rebuild();
        return;
      }
      // The field values are read before the coroutine starts, since the fields may be deleted
      // while it waits.
      AbJson chosen = AbJson::array();
      for (auto& t : state->chosen.items()) chosen.push_back(t.toStdString());
      const QString aliasText = alias ? alias->text().trimmed() : QString();
      const QString pw = shared && password ? password->text() : QString();
      const QString noteText = note ? note->toPlainText() : QString();
      spawn([c, id, aliasText, pw, chosen, noteText, state, guard, rebuild, close, alive]() -> QCoro::Task<> {
        auto adding = abModelOf(*c).addIdToCurrent(id, aliasText, pw, chosen, noteText);
        std::optional<QString> error = co_await std::move(adding);
        // The dialog can be closed during the wait, which deletes the content and the state with
        // it; both checks must come before state, close or rebuild is used.
        if (alive.expired() || !guard) co_return;
        if (!error) {
          close(true);
          co_return;
        }
        state->inProgress = false;
        state->error = *error;
        rebuild();
      }, &c->log(), "addIdToCurrentAb");
    };
    auto cancel = [close] { close(std::nullopt); };
    return dialogFrame(ctx, "Add ID", content, submit, cancel);
  });
  // Failing to show the dialog goes to the log and is not reported to the user here.
  if (result.failed()) ctx.log().print(result.errorText());
}

// Takes several tag names in one text. Unlike the add-ID dialog it does not wait for the model: it
// hands the names over and closes, so a later failure cannot appear in it.
void abAddTag(InstanceContext& ctx) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("AddTagDialog");
    auto* state = new AbDialogState;
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    auto* tip = new QLabel(content);
    tip->setObjectName("TagSeparatorTip");
    tip->setWordWrap(true);
    bindText(tip, translated(ctx, "whitelist_sep"));
    col->addWidget(tip);
    QPointer<QPlainTextEdit> field = new QPlainTextEdit(content);
    field->setObjectName("TagText");
    col->addWidget(field);
    QProgressBar* bar = linearProgress(content);
    bar->setObjectName("DialogProgress");
    bindView(bar, [bar, state] { bar->setVisible(state->inProgress); });
    col->addWidget(bar);
    field->setFocus();
    InstanceContext* c = &ctx;
    auto submit = [c, state, field, rebuild, close] {
      if (!field) return;
      state->inProgress = true;
      rebuild();
      const QString text = field->toPlainText().trimmed();
      // Blank text closes the dialog without touching the model.
      if (text.isEmpty()) {
        close(true);
        return;
      }
      std::vector<QString> parts = splitAbTagText(text);
      // The chip for untagged peers shows the translated word, so a real tag of that name would
      // look the same. Both the internal and the translated form are therefore refused.
      const QString local = ttr(*c, kUntaggedTag);
      std::optional<QString> reserved;
      if (std::find(parts.begin(), parts.end(), kUntaggedTag) != parts.end())
        reserved = kUntaggedTag;
      else if (std::find(parts.begin(), parts.end(), local) != parts.end())
        reserved = local;
      // One reserved name holds back the whole input: for "home" plus the reserved word, "home" is
      // not added either. The dialog stays open so the text can be corrected.
      if (reserved) {
        showAbToast(*c, ttr(*c, "Tag name cannot be") + " \"" + *reserved + "\"", AbToastKind::red);
        state->inProgress = false;
        rebuild();
        return;
      }
      detachAwait(abModelOf(*c).addTags(std::move(parts)), &c->log(), "addTags");
      close(true);
    };
    auto cancel = [close] { close(std::nullopt); };
    return dialogFrame(ctx, "Add Tag", content, submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

// ---- the tag chip -----------------------------------------------------------------------

AddressBookTag::AddressBookTag(InstanceContext& ctx, QString name, RxList<QString>& selected,
                               std::function<void()> onTap, bool showActionMenu, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      name_(std::move(name)),
      selected_(selected),
      onTap_(std::move(onTap)),
      showActionMenu_(showActionMenu) {
  setObjectName("AbTag:" + name_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Repaints on a change of the selection wherever it came from, for example the "Unselect all
  // tags" entry. The listener is tied to the chip and ends with it.
  selected_.listen(this, [this] { update(); });
  // This listens to the book that is current now. That is enough because switching books makes the
  // pane build new chips.
  abModelOf(ctx_).current().tagColors.listen(this, [this] { update(); });
  longPress_.setSingleShot(true);
  longPress_.setInterval(kLongPressMs);
  // The flag is set before the menu opens, so that the release which ends the long press does not
  // count as a tap as well.
  connect(&longPress_, &QTimer::timeout, this, [this] {
    longPressed_ = true;
    openMenu();
  });
}

bool AddressBookTag::selectedTag() const { return selected_.contains(name_); }

QColor AddressBookTag::tagColor() const { return QColor::fromRgba(abModelOf(ctx_).getCurrentAbTagColor(name_)); }

// The internal name stays the key for selection and colour; only the text on screen is translated.
QString AddressBookTag::shownText() const { return name_ == kUntaggedTag ? ttr(ctx_, kUntaggedTag) : name_; }

// Must use the same margins as paintEvent: 4 outside and 6 inside on both sides, plus 12 for the
// colour dot and its gap. A text 40 wide gives 62 without the dot and 74 with it.
QSize AddressBookTag::sizeHint() const {
  QFontMetrics fm(font());
  int w = 4 + 6 + fm.horizontalAdvance(shownText()) + 2 + 6 + 4;  // 2: rounding slack of the painter
  if (name_ != kUntaggedTag) w += 8 + 4;
  // The width stops at 184 so that a long name still fits the panel; paintEvent then shortens it
  // with an ellipsis.
  return {std::min(w, kSidePanelWidth - 16), 4 + 2 + fm.height() + 2 + 4};
}

// A selected chip is filled with the tag's colour and has a white dot and text; an unselected one
// keeps the window colour and shows the tag's colour in the dot alone.
void AddressBookTag::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = selectedTag();
  const QColor color = tagColor();
  QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
  p.setPen(Qt::NoPen);
  p.setBrush(on ? color : palette().color(QPalette::Window));
  p.drawRoundedRect(box, 4, 4);
  qreal x = box.left() + 6;
  if (name_ != kUntaggedTag) {
    p.setBrush(on ? QColor(Qt::white) : color);
    p.drawEllipse(QRectF(x, box.center().y() - 4, 8, 8));
    x += 12;
  }
  p.setPen(on ? QColor(Qt::white) : palette().color(QPalette::WindowText));
  // What is left of the box after the padding and the dot. For the 74 wide chip of a 40 wide text
  // this is 42, so the slack from sizeHint keeps the text from being cut by rounding.
  QRectF textBox(x, box.top() + 2, box.right() - 6 - x, box.height() - 4);
  p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(shownText(), Qt::ElideRight, int(textBox.width())));
}

void AddressBookTag::mousePressEvent(QMouseEvent* e) {
  // Cleared here as well as on release, because an open menu may take the release and the flag
  // would then swallow the next tap.
  longPressed_ = false;
  if (offersMenu() && (e->button() == Qt::LeftButton || e->button() == Qt::RightButton)) {
    // Kept in window coordinates, as the pane's own menu anchor is. Only the left button starts
    // the long-press timer; the right one opens the menu on release.
    pressAt_ = mapTo(window(), e->position().toPoint());
    if (e->button() == Qt::LeftButton) longPress_.start();
  }
  e->accept();
}

void AddressBookTag::mouseReleaseEvent(QMouseEvent* e) {
  // Stopping comes first: a release before 500 ms has to prevent the menu from opening later.
  longPress_.stop();
  if (longPressed_) {
    longPressed_ = false;
    return;
  }
  // Dragging off the chip before letting go cancels the click, for both buttons.
  if (!rect().contains(e->position().toPoint())) return;
  if (e->button() == Qt::RightButton) {
    if (offersMenu()) openMenu();
    return;
  }
  if (e->button() == Qt::LeftButton && onTap_) onTap_();
}

void AddressBookTag::openMenu() {
  if (!offersMenu()) return;
  // The chip may be deleted by a rebuild while its menu is open, so the builder gets a guarded
  // pointer. The entries themselves hold the name and the context, not the chip.
  QPointer<QWidget> guard(this);
  auto entries = abTagMenuEntries(ctx_, name_, this);
  auto items = [entries, guard](const MenuNavigator& nav) {
    return buildMenuEntries(entries, guard, MenuConfig{.separatorHeight = 3}, nav);
  };
  detach(showMenu(this, items, QPointF(pressAt_), 8), &ctx_.log(), "tag menu");
}

// ---- the book selector ------------------------------------------------------------------

AbBookSelector::AbBookSelector(InstanceContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("AbSelector");
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  button_ = new QPushButton(this);
  button_->setObjectName("AbSelectorButton");
  button_->setFlat(true);
  button_->setLayoutDirection(Qt::RightToLeft);  // the arrow after the text
  h->addWidget(button_);
  AbModel& ab = abModelOf(ctx_);
  // The text and the arrow are set inside the binding and not once, so that they can follow the
  // current name and the palette.
  bindView(button_, [this, &ab] {
    button_->setText(ab.translatedName(ab.currentName()));
    button_->setIcon(materialIcon(kGlyphArrowDown, 16, palette().color(QPalette::WindowText)));
  });
  // Checked once per selector. A book name fixed by the options can be read but not changed here.
  button_->setEnabled(!ctx_.options().isOptionFixed("current-ab-name"));
  connect(button_, &QPushButton::clicked, this, [this] { openList(); });
}

// Builds a new popup for each opening, so the list reflects the books of that moment. The popup is
// a child of the selector and deletes itself on closing.
void AbBookSelector::openList() {
  if (popup_) popup_->close();
  auto* pop = new QFrame(this, Qt::Popup);
  pop->setObjectName("AbSelectorList");
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(pop);
  v->setContentsMargins(4, 4, 4, 4);
  search_ = new QLineEdit(pop);
  search_->setObjectName("AbSearch");
  search_->setPlaceholderText(ttr(ctx_, "Search"));
  v->addWidget(search_);
  list_ = new QListWidget(pop);
  list_->setObjectName("AbList");
  v->addWidget(list_);
  // The popup is the context of this connection and the next, so they end with it and do not pile
  // up over several openings.
  connect(search_, &QLineEdit::textChanged, pop, [this](const QString& t) { fillList(t); });
  connect(list_, &QListWidget::itemClicked, pop, [this](QListWidgetItem* item) {
    // Copied out of the item first, because closing the popup disposes of the list and its items.
    const QString name = item->data(Qt::UserRole).toString();
    // The divider carries an empty name and is ignored.
    if (name.isEmpty()) return;
    // Closed before choosing, since a change of book rebuilds the side panel and replaces this
    // selector.
    if (popup_) popup_->close();
    choose(name);
  });
  fillList({});
  popup_ = pop;
  pop->resize(std::max(width(), kSidePanelWidth), 240);
  // Places the list directly under the selector, with the left edges in line.
  pop->move(mapToGlobal(QPoint(0, height())));
  pop->show();
  search_->setFocus();
}

// Refills the list from the model for each typed text. An empty filter is contained in each name
// and so shows the full list.
void AbBookSelector::fillList(const QString& filter) {
  if (!list_) return;
  list_->clear();
  AbModel& ab = abModelOf(ctx_);
  const QString f = filter.toLower();
  QFont font = list_->font();
  font.setPixelSize(14);
  for (const auto& item : abSelectorItems(ab)) {
    if (!item) {
      // While filtering there is no divider, as the groups on its two sides may be empty.
      if (!f.isEmpty()) continue;
      auto* divider = new QListWidgetItem(list_);
      divider->setFlags(Qt::NoItemFlags);
      divider->setSizeHint(QSize(0, 3));
      divider->setBackground(palette().color(QPalette::Mid));
      divider->setData(Qt::UserRole, QString());
      continue;
    }
    if (!item->toLower().contains(f)) continue;
    const QString shown = ab.translatedName(*item);
    auto* it = new QListWidgetItem(shown, list_);
    // The item shows the translated name but carries the stored one, which is what choose() has to
    // give to the model.
    it->setData(Qt::UserRole, *item);
    it->setToolTip(shown);
    it->setFont(font);
  }
}

// Switches the model and stores the name as two separate jobs; neither waits for the other, so the
// pane changes without waiting for the option to be written.
void AbBookSelector::choose(const QString& name) {
  detach(abModelOf(ctx_).setCurrentName(name), &ctx_.log(), "setCurrentName");
  detachAwait(ctx_.bind().setLocalVantileOption("current-ab-name", name.toStdString()), &ctx_.log(),
              "current-ab-name");
}

// ---- the pane ---------------------------------------------------------------------------

AddressBook::AddressBook(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent, std::optional<QMargins>)
    : QWidget(parent), ctx_(ctx), tabs_(tabs) {
  setObjectName("AddressBook");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  UserModel& user = userModelOf(ctx_);
  user.userName.listen(this, [this] { scheduleState(); });
  user.networkError.listen(this, [this] { scheduleState(); });
  // Called directly the first time, so that the pane has its content as soon as it is built and
  // not one loop turn later.
  rebuildState();
}

AddressBook::~AddressBook() = default;

// Before a press has set an anchor, the menu falls back to the window's own rectangle and opens at
// its top left corner.
QRect AddressBook::menuAnchor() const {
  if (anchor_) return *anchor_;
  return window()->rect();
}

// Merges changes: if the user name and the network error change in the same turn, the pending flag
// lets only one rebuild through. Queuing it also keeps the view from being replaced inside the
// notification that caused it.
void AddressBook::scheduleState() {
  if (statePending_) return;
  statePending_ = true;
  QMetaObject::invokeMethod(this, [this] {
    // Reset before the rebuild, so a change made during it is queued again and not lost.
    statePending_ = false;
    rebuildState();
  }, Qt::QueuedConnection);
}

void AddressBook::rebuildState() {
  UserModel& user = userModelOf(ctx_);
  // Signed out is 0, a network error is 1 and the normal body is 2. Being signed out is tested
  // first, so a signed-out user with a network error sees the login button.
  const int kind = !user.isLogin() ? 0 : !user.networkError().isEmpty() ? 1 : 2;
  // The same kind keeps its view, so a change of user name alone does not throw away the body with
  // its scroll position.
  if (kind == stateKind_ && stateView_) return;
  stateKind_ = kind;
  // Deletion is deferred because one of the old view's widgets may still be handling an event.
  if (stateView_) stateView_->deleteLater();
  QWidget* view = nullptr;
  if (kind == 0) {
    view = new QWidget(this);
    view->setObjectName("AbLoginView");
    auto* l = new QVBoxLayout(view);
    auto* login = new QPushButton(view);
    login->setObjectName("Login");
    bindText(login, translated(ctx_, "Login"));
    InstanceContext* c = &ctx_;
    connect(login, &QPushButton::clicked, view, [c] { openLoginDialog(*c); });
    l->addStretch(1);
    l->addWidget(login, 0, Qt::AlignCenter);
    l->addStretch(1);
  } else if (kind == 1) {
    view = netWorkErrorWidget(ctx_);
    view->setParent(this);
  } else {
    view = buildBody();
  }
  stateView_ = view;
  layout()->addWidget(view);
}

// Builds the view for a signed-in user and connects it to the model. Its listeners on the model
// are tied to body, so they end when rebuildState replaces the view.
QWidget* AddressBook::buildBody() {
  AbModel& ab = abModelOf(ctx_);
  auto* body = new QWidget(this);
  body->setObjectName("AbBody");
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  QProgressBar* bar = linearProgress(body);
  bar->setObjectName("AbLoading");
  v->addWidget(bar);
  // Dismissing a banner clears the error in the model and not the pane's copy, which refreshFlags
  // derives from the model. The model is asked for on the click, so the push banner clears the
  // book that is current then.
  QWidget* pullBanner = buildErrorBanner(ctx_, [this] { abModelOf(ctx_).clearPullErrors(); }, pullError_, loading_);
  pullBanner->setObjectName("AbPullError");
  v->addWidget(pullBanner);
  QWidget* pushBanner = buildErrorBanner(ctx_, [this] { abModelOf(ctx_).current().pushError = ""; }, pushError_,
                                         loading_);
  pushBanner->setObjectName("AbPushError");
  v->addWidget(pushBanner);

  auto* row = new QWidget(body);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  auto* side = new SidePanel(row);
  side->setObjectName("AbSidePanel");
  side->setFixedWidth(kSidePanelWidth);
  auto* sv = new QVBoxLayout(side);
  sv->setContentsMargins(4, 4, 4, 4);
  side_ = side;
  h->addWidget(side, 0);
  QWidget* peers = nullptr;
  if (ab.peersModel) {
    PeersView* view = makeAddressBookPeersView(ctx_, *ab.peersModel, tabs_, ab, row);
    // The tab page does not see this view: its cards get their menu here.
    InstanceContext* c = &ctx_;
    QPointer<PeersView> guard(view);
    // The card reports a global position, while the menu is placed in the window, hence the
    // conversion. The guard covers a view deleted before the hook runs.
    view->setMenuHook([c, guard](const PeerPtr& peer, QPoint global) {
      if (!guard) return;
      const QPointF at = guard->window()->mapFromGlobal(QPointF(global));
      detach(showPeerCardMenu(guard, peerTabMenuEnv(*c), *peer, PeerTabIndex::ab, at), &c->log(), "peer card menu");
    });
    peers = view;
  } else {
    // Without a peers model an empty widget takes the place, so the side panel keeps its position
    // in the row.
    peers = new QWidget(row);
  }
  peers->setObjectName("AbPeersView");
  h->addWidget(peers, 1);
  v->addWidget(row, 1);

  auto& hide = ctx_.single<PeerViewShared>().hideAbTagsPanel;
  QPointer<QWidget> sideGuard(side);
  auto applyHide = [sideGuard, &hide] {
    if (sideGuard) sideGuard->setVisible(!hide());
  };
  // The listener handles later changes only, so applyHide is also called once for the present
  // value.
  hide.listen(body, applyHide);
  applyHide();

  // Has to be set before watchCurrentBook() below, whose refreshFlags() decides whether the bar is
  // visible.
  loadingBar_ = bar;
  // The listeners move to the new book at once so that none of its changes is missed, while the
  // costlier side panel waits for the queue.
  ab.currentName.listen(body, [this] {
    watchCurrentBook();
    scheduleSide();
  });
  // A new set of books can put another object behind the same name, so the listeners are renewed
  // even if the name did not change.
  ab.books.listen(body, [this] {
    watchCurrentBook();
    scheduleSide();
  });
  ab.legacyMode.listen(body, [this] { scheduleSide(); });
  ab.sortTags.listen(body, [this] { scheduleSide(); });
  ab.listPullError.listen(body, [this] { refreshFlags(); });
  watchCurrentBook();
  rebuildSide();
  return body;
}

// Points the listeners at the book that is current now. The watch object has no other job than to
// own them, so that deleting it drops the whole group.
void AddressBook::watchCurrentBook() {
  // Deleted at once and not later, so the old book cannot report in between. This is possible
  // because the callers are not listeners of the watch itself; the first call deletes a null
  // pointer, which does nothing.
  delete bookWatch_;
  auto* watch = new QObject(this);
  bookWatch_ = watch;
  BaseAb& book = abModelOf(ctx_).current();
  auto flags = [this] { refreshFlags(); };
  book.abLoading.listen(watch, flags);
  book.peers.listen(watch, flags);
  book.pullError.listen(watch, flags);
  book.pushError.listen(watch, flags);
  // Tags also decide which chips exist, so this listener rebuilds the side panel besides
  // refreshing the flags.
  book.tags.listen(watch, [this] {
    refreshFlags();
    scheduleSide();
  });
  // The new book may already be loading or hold an error, which no listener would report.
  refreshFlags();
}

void AddressBook::refreshFlags() {
  AbModel& ab = abModelOf(ctx_);
  pullError_ = ab.abPullError();
  pushError_ = ab.currentAbPushError();
  loading_ = ab.currentAbLoading();
  // The bar shows only while an empty book loads; refreshing a book that already has peers goes
  // without it. This is why the peers are listened to as well: the first one to arrive hides the
  // bar.
  if (loadingBar_) loadingBar_->setVisible(loading_() && ab.currentAbEmpty());
}

// Works like scheduleState: several changes in one turn, such as a new name and new tags, cost one
// rebuild. The queue also lets a chip or the selector finish its own click before it is replaced.
void AddressBook::scheduleSide() {
  if (sidePending_) return;
  sidePending_ = true;
  QMetaObject::invokeMethod(this, [this] {
    sidePending_ = false;
    rebuildSide();
  }, Qt::QueuedConnection);
}

// Replaces the whole content of the panel, so writability, legacy mode and permissions are read
// afresh here and need no bindings of their own.
void AddressBook::rebuildSide() {
  if (!side_) return;
  if (sideContent_) sideContent_->deleteLater();
  AbModel& ab = abModelOf(ctx_);
  auto* content = new QWidget(side_);
  content->setObjectName("AbSideContent");
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  const std::vector<QString> names = ab.addressBookNames();
  const QString current = ab.currentName();
  // The selector is left out when the current name is not among the known books, as can happen
  // before their list has arrived.
  if (!ab.legacyMode() && std::find(names.begin(), names.end(), current) != names.end()) {
    v->addWidget(new AbBookSelector(ctx_, content));
  }
  v->addWidget(buildTagHeader(content));

  auto* scroll = new QScrollArea(content);
  scroll->setObjectName("AbTagScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* holder = new QWidget;
  auto* hv = new QVBoxLayout(holder);
  hv->setContentsMargins(0, 0, 0, 0);
  auto* chips = new FlowRow(0, 0, holder);
  chips->setObjectName("AbTags");
  // Chips get their menu only in a writable book, because its entries rename, recolour or delete
  // the tag.
  const bool menu = ab.isWritable(ab.current());
  InstanceContext* c = &ctx_;
  for (const QString& name : abChipNames(ab)) {
    // A tap changes the model's selection. The chips repaint through their own listener, so
    // selecting a tag needs no rebuild.
    chips->addItem(new AddressBookTag(ctx_, name, ab.selectedTags(), [c, name] {
      toggleIn(abModelOf(*c).selectedTags(), name);
    }, menu, chips));
  }
  hv->addWidget(chips);
  hv->addStretch(1);
  scroll->setWidget(holder);
  v->addWidget(scroll, 1);
  v->addWidget(buildPermissionRow(content));
  sideContent_ = content;
  side_->layout()->addWidget(content);
}

QWidget* AddressBook::buildTagHeader(QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName("AbTagHeader");
  auto* h = new QHBoxLayout(header);
  // Legacy mode has no book selector above the header, so the gap at the top is added here
  // instead.
  h->setContentsMargins(4, abModelOf(ctx_).legacyMode() ? 8 : 0, 0, 0);
  auto* title = new QLabel(header);
  bindText(title, translated(ctx_, "Tags"));
  h->addWidget(title, 1);
  auto* more = new QToolButton(header);
  more->setObjectName("AbMore");
  more->setAutoRaise(true);
  bindView(more, [more] {
    // The inverted colours of the card's more button.
    more->setIcon(materialIcon(kGlyphMore, 18, more->palette().color(QPalette::WindowText)));
  });
  // Down records the anchor, up opens the menu there.
  connect(more, &QToolButton::pressed, this, [this, more] {
    // A synthetic press leaves the cursor elsewhere: then the button's centre.
    QPoint at = more->mapFromGlobal(QCursor::pos());
    if (!more->rect().contains(at)) at = more->rect().center();
    // Stored in window coordinates, the form in which openPaneMenu passes it on. The press comes
    // before the release, so the anchor is set when the menu opens.
    setMenuAnchor(more->mapTo(window(), at));
  });
  connect(more, &QToolButton::released, this, [this] { openPaneMenu(); });
  h->addWidget(more);
  return header;
}

// Entries are built for each opening, so they match the book and the options of that moment.
void AddressBook::openPaneMenu() {
  auto entries = abPaneMenuEntries(ctx_);
  QPointer<QWidget> guard(this);
  auto items = [entries, guard](const MenuNavigator& nav) {
    return buildMenuEntries(entries, guard, MenuConfig{.separatorHeight = 3}, nav);
  };
  detach(showMenu(this, items, QPointF(menuAnchor().topLeft()), 8), &ctx_.log(), "ab menu");
}

// Shows what the user may do with the current book. The row is made even when it stays empty, and
// the stretch in front pushes the icons to the right.
QWidget* AddressBook::buildPermissionRow(QWidget* parent) {
  AbModel& ab = abModelOf(ctx_);
  auto* row = new QWidget(parent);
  row->setObjectName("AbPermissions");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(4, 4, 4, 4);
  h->setSpacing(4);
  h->addStretch(1);
  // One filter serves the icons of the row and is freed with it.
  auto* tips = new InstantToolTip(row);
  auto add = [&](char16_t glyph, const QString& tip) {
    auto* icon = new QLabel(row);
    icon->setObjectName("AbPermission");
    icon->setToolTip(tip);
    icon->installEventFilter(tips);
    bindView(icon, [icon, glyph] { icon->setPixmap(materialPixmap(glyph, 12, icon->palette().color(QPalette::WindowText))); });
    h->addWidget(icon);
  };
  BaseAb& book = ab.current();
  // Only an Ab carries a shared profile. For another kind of book the cast gives null and the row
  // stays without icons.
  auto* server = dynamic_cast<Ab*>(&book);
  if (!ab.legacyMode() && server) {
    auto translate = [this](const QString& t) { return ttr(ctx_, t); };
    if (book.isPersonal()) {
      add(kGlyphCloudOff, ttr(ctx_, "Personal"));
    } else {
      const AbProfile& p = server->sharedProfile();
      // A rule outside the three known ones adds no icon. A read-only book with a named owner
      // shows two, the eye and the person.
      if (p.rule == ShareRule::read) add(MaterialIcon::visibility, ShareRule::desc(p.rule, translate));
      if (p.rule == ShareRule::readWrite) add(kGlyphEdit, ShareRule::desc(p.rule, translate));
      if (p.rule == ShareRule::fullControl) add(kGlyphSecurity, ShareRule::desc(p.rule, translate));
      if (!p.owner.isEmpty()) add(kGlyphPerson, ttr(ctx_, "Owner") + ": " + p.owner);
    }
  }
  return row;
}

// Hands the pane out as a plain QWidget, so a caller can place it without knowing the AddressBook
// type.
QWidget* makeAddressBookPane(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent) {
  return new AddressBook(ctx, tabs, parent);
}

}  // namespace korvane
