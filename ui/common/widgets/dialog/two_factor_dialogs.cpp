/*
 * Turns the two-factor check and the bot on and off. change2fa and changeBot ask the core whether
 * the feature is set up: if so they blank its option and run update, otherwise they open a set-up
 * dialog. There a spawned task sends the typed code or token to the core, and the outcome either
 * runs update and closes the dialog or puts an error into a state object and redraws. The state
 * objects are children of the dialog's content, so the tasks hold them weakly and test them after
 * the await.
 */
#include "common/widgets/dialog/two_factor_dialogs.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include "common/observable.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

constexpr int kQrSize = 160;
constexpr int kQuietZone = 4;  // modules of white around the code

// ready is written by the binding of the code field and read by the OK button. error is set when
// the core refuses a code and dropped by the field's first callback.
struct TwoFaState : QObject {
  std::optional<QString> error;
  bool ready = false;
};

struct BotState : QObject {
  QString error;
  bool inProgress = false;
};

// setupText feeds both the QR code and the secret line; without a "secret=" part that line stays
// empty while the QR code is still drawn.
void showTwoFaDialog(InstanceContext& ctx, const QString& setupText, std::function<void()> update) {
  const std::optional<QString> secret = twoFactorSecret(setupText);
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("TwoFaSetupDialog");
    auto* state = new TwoFaState;
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(selectableText(ctx, "enable-2fa-desc", content));
    auto* qr = new QLabel(content);
    qr->setObjectName("QrCode");
    qr->setFixedSize(kQrSize, kQrSize);
    qr->setPixmap(QPixmap::fromImage(qrCodeImage(setupText, kQrSize)));
    col->addWidget(qr);
    auto* secretLine = new QLabel(content);
    secretLine->setObjectName("Secret");
    secretLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont sf = secretLine->font();
    sf.setPixelSize(12);
    secretLine->setFont(sf);
    secretLine->setText(secret.value_or(QString()));
    col->addWidget(secretLine);

    QPointer<QLineEdit> code = new QLineEdit;
    code->setObjectName("Code");
    QPointer<QWidget> alive = content;
    // The field takes its submit callback before the body is assigned further down, so the field
    // and the OK button both call through this shared pointer when the event comes.
    auto verify = std::make_shared<std::function<void()>>();
    auto* field = new Dialog2FaField(
        ctx, code,
        [state, rebuild] {
          state->error.reset();
          rebuild();
        },
        std::nullopt, ctx.translator().translate("Verification code"), [verify] { (*verify)(); }, content);
    // Bound before the OK button, whose binding reads the ready value written here.
    bindView(field, [field, state] {
      state->ready = field->isReady();
      field->setErrorText(state->error);
    });
    col->addWidget(field);

    InstanceContext* c = &ctx;
    *verify = [c, state, code, close, rebuild, update, alive] {
      if (!code) return;
      // Copied out now, because the field may be gone by the time the task uses the text.
      const std::string typed = code->text().trimmed().toStdString();
      spawn(
          [c, state = QPointer<TwoFaState>(state), typed, close, rebuild, update, alive]() -> QCoro::Task<> {
            auto pending = c->bind().mainVerify2Fa(typed);
            const bool ok = co_await pending;
            // If the content was destroyed during the await, neither update nor close runs, even
            // when the code was right.
            if (!alive || !state) co_return;
            if (ok) {
              if (update) update();
              close(true);
              co_return;
            }
            state->error = c->translator().translate("wrong-2fa-code");
            rebuild();
          },
          &c->log(), "change2fa");
      rebuild();
    };
    auto* ok = dialogButton(ctx, "OK", [state, verify] {
      if (state->ready) (*verify)();
    });
    bindView(ok, [ok, state] { ok->setEnabled(state->ready); });
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "enable-2fa-title");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), ok};
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

void showBotDialog(InstanceContext& ctx, std::function<void()> update) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("BotDialog");
    auto* state = new BotState;
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(selectableText(ctx, "enable-bot-desc", content));
    QPointer<QLineEdit> token = new QLineEdit;
    token->setObjectName("Token");
    DialogTextFieldOptions o;
    o.hintText = ctx.translator().translate("Token");
    // Takes the focus once shown.
    col->addWidget(new DialogTextField(token, std::nullopt, QString(), std::move(o), content));
    auto* error = new QLabel(content);
    error->setObjectName("FieldError");
    error->setStyleSheet("QLabel { color: #F44336; }");
    error->setWordWrap(true);
    bindView(error, [error, state] {
      error->setText(state->error);
      error->setVisible(!state->error.isEmpty());
    });
    col->addWidget(error);

    InstanceContext* c = &ctx;
    QPointer<QWidget> alive = content;
    // An empty token returns before anything changes. Otherwise inProgress is set and the old
    // error dropped ahead of the request, so the redraw shows the spinner in place of OK while the
    // core checks the token.
    auto verify = [c, state, token, close, rebuild, update, alive] {
      if (!token) return;
      const QString t = token->text().trimmed();
      if (t.isEmpty()) return;
      state->inProgress = true;
      state->error.clear();
      rebuild();
      spawn(
          [c, state = QPointer<BotState>(state), t, close, rebuild, update, alive]() -> QCoro::Task<> {
            auto pending = c->bind().mainVerifyBot(t.toStdString());
            const std::string answer = co_await pending;
            if (!alive || !state) co_return;
            // An empty answer means success. Any other is the error to translate and show, after
            // which inProgress falls and OK comes back for another try.
            if (answer.empty()) {
              if (update) update();
              close(true);
              co_return;
            }
            state->error = c->translator().translate(QString::fromStdString(answer));
            state->inProgress = false;
            rebuild();
          },
          &c->log(), "changeBot");
    };
    auto* ok = dialogButton(ctx, "OK", verify);
    auto* spinner = new Spinner(ctx.timers());
    spinner->setObjectName("BotProgress");
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "Telegram bot");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), spinner, ok};
    f.onCancel = cancel;
    auto* dialog = new CustomAlertDialog(std::move(f));
    // Bound once the frame holds them: showing a widget without a parent opens a window.
    bindView(ok, [ok, spinner, state] {
      ok->setVisible(!state->inProgress);
      spinner->setVisible(state->inProgress);
    });
    return dialog;
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace

// "x?secret=ABC&y=1" gives "ABC". The pattern needs at least one character after the equals sign,
// so a lone "secret=" gives no value rather than an empty one.
std::optional<QString> twoFactorSecret(const QString& setupText) {
  static const QRegularExpression re(QStringLiteral("secret=([^&]+)"));
  auto m = re.match(setupText);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

QImage qrCodeImage(const QString& text, int size) {
  const QByteArray data = text.toUtf8();
  // Version 0 lets libqrencode choose the smallest symbol that holds the data. The unique_ptr
  // frees the code through QRcode_free on each way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int modules = code->width;
  const int total = modules + 2 * kQuietZone;
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(Qt::white);
  // Whole pixels per module keep the edges sharp; the rest of the side is margin.
  const int unit = std::max(1, size / total);
  // For 33 modules and a size of 160, total is 41, unit 3 and origin (160 - 99) / 2 = 30. While
  // size is at least total, the margin on each side is kQuietZone units or wider, here at least 12
  // pixels.
  const int origin = (size - unit * modules) / 2;
  QPainter p(&img);
  // The lowest bit of a libqrencode byte marks a dark module; the other bits describe its role and
  // are masked out.
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x)
      if (code->data[y * modules + x] & 1) p.fillRect(origin + x * unit, origin + y * unit, unit, unit, Qt::black);
  return img;
}

// Turning off blanks the option, then clears the devices, then runs update; an exception from
// either await skips what follows. When turning on, update is handed to the dialog, which runs it
// after the core has accepted a code, so a cancelled set-up does not call it. ctx must outlive the
// awaits.
QCoro::Task<> change2fa(InstanceContext& ctx, std::function<void()> update) {
  if (ctx.bind().mainHasValid2FaSync()) {
    auto off = ctx.bind().mainSetOption("2fa", "");
    co_await off;
    // Devices trusted under the old secret are no longer vouched for.
    auto clear = ctx.bind().mainClearTrustedDevices();
    co_await clear;
    if (update) update();
    co_return;
  }
  auto generate = ctx.bind().mainGenerate2Fa();
  const std::string setup = co_await generate;
  showTwoFaDialog(ctx, QString::fromStdString(setup), std::move(update));
}

// Works like change2fa, with a single option to blank. update runs here when turning off, and
// otherwise from the dialog once the token was accepted.
QCoro::Task<> changeBot(InstanceContext& ctx, std::function<void()> update) {
  if (ctx.bind().mainHasValidBotSync()) {
    auto off = ctx.bind().mainSetOption("bot", "");
    co_await off;
    if (update) update();
    co_return;
  }
  showBotDialog(ctx, std::move(update));
  co_return;
}

}  // namespace korvane
