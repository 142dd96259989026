/*
 * Takes a sign-in through an identity provider from the button press to the reply body. A click in
 * WidgetOP opens a numbered attempt, has the start hook begin it and then polls the core;
 * updateState turns an answer into progress text, a link, an error or the finished body. The
 * controller queues its start and cancel steps on a chain and drops superseded ones by generation.
 * The shared currentOp names the sign-in under way, and an attempt is current while both its
 * number and that name match. Code that resumes from an await checks this again, because the view
 * or the attempt may be gone by then.
 */
#include "desktop/widgets/login/oidc_auth.hpp"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "common/helpers.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "consts/consts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr int kColumnWidth = 200;
constexpr int kButtonHeight = 36;
constexpr int kIconWidth = 20;
// Wider than the icon: a 20-unit icon centred in a 30-unit slot leaves 5 units on each side.
constexpr int kIconSlot = 30;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Matching ignores case, so "GitHub" and "github" give the same result. For other names the label
// is made from the name as given, while the icon key is in lower case to match the asset names.
OidcBranding oidcProviderBranding(const QString& name) {
  const QString lower = name.toLower();
  if (lower == "azure") return {"Microsoft", "microsoft"};
  if (lower == "github") return {"GitHub", "github"};
  if (lower == "gitlab") return {"GitLab", "gitlab"};
  return {toCapitalized(name), lower};
}

// Keys outside the list fall back to "default", so a provider name chosen by the server cannot
// form an asset path of its own.
QString oidcIconAssetKey(const QString& iconKey) {
  static const QStringList known{"github", "gitlab", "google", "apple", "okta", "facebook", "azure", "auth0", "microsoft"};
  return known.contains(iconKey) ? iconKey : QStringLiteral("default");
}

namespace {

QPixmap renderSvg(QSvgRenderer& svg) {
  QSize size = svg.defaultSize();
  // Keeps the aspect ratio at a fixed width: a 24 by 48 image gives 20 * 48 / 24 = 40. A 100 by 4
  // image would round down to 0, which the lower bound lifts to 1; a missing width gives a square
  // and avoids dividing by zero.
  const int h = size.width() > 0 ? std::max(1, kIconWidth * size.height() / size.width()) : kIconWidth;
  // The cap of 80 keeps a very tall image from stretching the button row or allocating a huge
  // pixmap.
  QPixmap pm(kIconWidth, std::min(h, 4 * kIconWidth));
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  svg.render(&p);
  return pm;
}

}  // namespace

QPixmap oidcProviderIcon(const ConfigOP& op, bool* usedOwn) {
  if (usedOwn) *usedOwn = false;
  if (op.icon && !op.icon->isEmpty()) {
    const QByteArray bytes = op.icon->toUtf8();
    // The limit counts UTF-8 bytes, not characters, and a size equal to it still passes. An icon
    // that is too large or does not parse falls through to the asset below.
    if (bytes.size() <= kMaxProviderIconBytes) {
      QSvgRenderer svg(bytes);
      if (svg.isValid()) {
        if (usedOwn) *usedOwn = true;
        return renderSvg(svg);
      }
    }
  }
  QSvgRenderer asset(":/assets/auth-" + oidcIconAssetKey(oidcProviderBranding(op.name).iconKey) + ".svg");
  return renderSvg(asset);
}

// With an https account server, an http address is refused, so the sign-in page is not opened over
// a weaker connection than the server's own. The web-link test comes first and rules out other
// schemes.
bool mayLaunchAuthUrl(const QString& url, const QString& apiServer) {
  if (!isWebLink(url)) return false;
  if (url.startsWith("https:")) return true;
  return isWebLink(apiServer) && apiServer.startsWith("http:");
}

// ---- the controller ----

void OpChain::unlock() {
  // busy_ becomes false only when nobody waits. Otherwise it stays true during the hand-over: if A
  // unlocks while B waits, a newcomer C still queues behind B instead of slipping in before B
  // resumes.
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  std::coroutine_handle<> next = waiters_.front();
  waiters_.pop_front();
  // Resuming from the event loop lets the unlocking step finish first; a direct resume would run
  // the next step inside the destructor of ChainStep.
  QTimer::singleShot(0, qApp, [next] { next.resume(); });
}

namespace {

// Frees the chain when the step ends, by any path.
struct ChainStep {
  OpChain& chain;
  ~ChainStep() { chain.unlock(); }
};

}  // namespace

OidcAuthController::OidcAuthController(InstanceContext& ctx, std::shared_ptr<Rx<QString>> currentOp)
    : ctx_(ctx), currentOp_(std::move(currentOp)) {}

// Starts are superseded, not refused, while another one runs. The new generation and name are set
// before waiting for the chain, so an older start sees at its next check that it is no longer
// current and returns false. With two quick clicks, generation 1 stops there and generation 2 goes
// on to the core.
QCoro::Task<bool> OidcAuthController::start(QString name) {
  if (!canStart()) co_return false;
  // Keeps the controller alive across the awaits. It is declared before the chain step, so the
  // step is destroyed first and unlocks a chain that still exists.
  auto self = shared_from_this();
  const int gen = ++generation_;
  currentOp_->set(name);
  co_await chain_.lock();
  ChainStep step{chain_};
  if (!isCurrent(gen, name)) co_return false;
  // Ends whatever the core still runs from an earlier attempt before the new one begins. The check
  // after it is needed because a newer start or a close can come in during the await.
  auto cancel = ctx_.bind().mainAccountAuthCancel();
  co_await cancel;
  if (!isCurrent(gen, name)) co_return false;
  auto auth = ctx_.bind().mainAccountAuth(name.toStdString());
  co_await auth;
  co_return isCurrent(gen, name);
}

// Gives false without touching the core when another sign-in has taken over, so a late failure of
// one provider cannot cancel the next. currentOp is left as it is; the caller clears it when the
// result is true.
QCoro::Task<bool> OidcAuthController::cancelCurrent(QString name) {
  if (!canStart() || currentOp_->value() != name) co_return false;
  auto self = shared_from_this();
  const int gen = ++generation_;
  // While this is set, canStart is false and new starts are refused. It must be cleared on both
  // the normal and the throwing path, or the buttons would stay disabled.
  cancelling.set(true);
  co_await chain_.lock();
  ChainStep step{chain_};
  try {
    auto cancel = ctx_.bind().mainAccountAuthCancel();
    co_await cancel;
  } catch (...) {
    cancelling.set(false);
    throw;
  }
  cancelling.set(false);
  co_return isCurrent(gen, name);
}

// Logs a failure instead of throwing, so that close still runs its remaining steps when the first
// cancel fails.
QCoro::Task<> OidcAuthController::cancelBackend() {
  try {
    auto cancel = ctx_.bind().mainAccountAuthCancel();
    co_await cancel;
  } catch (const std::exception& e) {
    ctx_.log().print(std::string("Failed to cancel account authentication ") + e.what());
  }
}

QCoro::Task<> OidcAuthController::close() {
  if (closed_) co_return;
  auto self = shared_from_this();
  // Read before currentOp is cleared below, since it decides whether the core has a provider
  // sign-in to cancel. The password sign-in also uses currentOp but needs no cancel here.
  const QString op = currentOp_->value();
  const bool backend = !op.isEmpty() && op != kPasswordSignInOp;
  closed_ = true;
  ++generation_;
  currentOp_->set(QString());
  // Runs without the chain on purpose: a step that holds it may be waiting for the core, and this
  // cancel can end that wait. The one after the chain catches a start whose request reached the
  // core after the first cancel.
  if (backend) co_await cancelBackend();
  // Waits for the steps still under way.
  co_await chain_.lock();
  chain_.unlock();
  if (backend) co_await cancelBackend();
}

// ---- the fallback link and the status ----

OidcAuthFallback::OidcAuthFallback(InstanceContext&, QWidget* parent) : QWidget(parent) {
  setObjectName("OidcAuthFallback");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 0);
  hint_ = new QLabel(this);
  hint_->setObjectName("FallbackHint");
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  col->addWidget(hint_);
  box_ = new QFrame(this);
  box_->setObjectName("FallbackBox");
  box_->setMinimumHeight(isMobile ? 48 : 28);
  static_cast<QFrame*>(box_)->setFrameShape(QFrame::StyledPanel);
  auto* inner = new QVBoxLayout(box_);
  inner->setContentsMargins(6, 2, 6, 2);
  link_ = new QPushButton(box_);
  link_->setObjectName("FallbackLink");
  link_->setFlat(true);
  link_->setCursor(Qt::PointingHandCursor);
  full_ = new QLabel(box_);
  full_->setObjectName("FallbackFull");
  full_->setWordWrap(true);
  full_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  inner->addWidget(link_);
  inner->addWidget(full_);
  col->addWidget(box_);
  QObject::connect(link_, &QPushButton::clicked, this, [this] {
    // Expands first, so that a failing copy still leaves the whole address to select.
    expanded_ = true;
    apply();
    if (copy_) copy_();
  });
  bindView(this, [this] { apply(); });
}

void OidcAuthFallback::set(const QString& hint, const QString& url, const QString& copyTooltip,
                           std::function<void()> copy) {
  // The status is set again on each refresh, so an expanded address stays open while it is the
  // same one; a different address collapses the box.
  if (url != url_) expanded_ = false;
  url_ = url;
  copy_ = std::move(copy);
  hint_->setText(hint);
  link_->setToolTip(copy_ ? copyTooltip : QString());
  // Without a copy action the link cannot be pressed, and so cannot expand either.
  link_->setEnabled(static_cast<bool>(copy_));
  apply();
}

void OidcAuthFallback::apply() {
  const bool dark = windowIsDark(window());
  const QColor blue = dark ? QColor(0x90, 0xCA, 0xF9) : QColor(0x0D, 0x47, 0xA1);
  link_->setStyleSheet(QString("QPushButton { color: %1; text-decoration: underline; text-align: left; border: none; }")
                           .arg(blue.name()));
  full_->setStyleSheet(QString("QLabel { color: %1; }").arg(blue.name()));
  // A box 200 units wide gives the text 184, which leaves room for the inner margins. The floor of
  // 40 keeps the width positive while the box is still narrow.
  const int w = std::max(40, box_->width() - 16);
  link_->setText(link_->fontMetrics().elidedText(url_, Qt::ElideRight, w));
  full_->setText(url_);
  link_->setVisible(!expanded_);
  full_->setVisible(expanded_);
}

OidcAuthStatus::OidcAuthStatus(InstanceContext& ctx, QWidget* parent) : QWidget(parent) {
  setObjectName("OidcAuthStatus");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 0);
  state_ = new QLabel(this);
  state_->setObjectName("OidcState");
  state_->setAlignment(Qt::AlignCenter);
  state_->setWordWrap(true);
  state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(state_);
  fallback_ = new OidcAuthFallback(ctx, this);
  col->addWidget(fallback_);
}

void OidcAuthStatus::set(const QString& stateText, const QString& hint, const QString& url,
                         const QString& copyTooltip, std::function<void()> copy) {
  state_->setText(stateText);
  // An empty address hides the fallback, but set is still called so that the old address and copy
  // action do not linger in it.
  fallback_->setVisible(!url.isEmpty());
  fallback_->set(hint, url, copyTooltip, std::move(copy));
}

// ---- one provider ----

WidgetOP::WidgetOP(InstanceContext& ctx, ConfigOP op, OidcHooks hooks, QWidget* parent)
    : QWidget(parent), ctx_(ctx), op_(std::move(op)), hooks_(std::move(hooks)) {
  setObjectName("WidgetOP");
  setFixedWidth(kColumnWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);

  const OidcBranding brand = oidcProviderBranding(op_.name);
  button_ = new QPushButton(this);
  button_->setObjectName("ButtonOP");
  button_->setFixedSize(kColumnWidth, kButtonHeight);
  const QColor color = str2color(op_.name, 254);
  // HexArgb keeps the alpha value, which the plain name() would drop.
  button_->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none; border-radius: 4px; }"
                                 "QPushButton:disabled { color: #C0FFFFFF; }")
                             .arg(color.name(QColor::HexArgb)));
  auto* row = new QHBoxLayout(button_);
  row->setContentsMargins(4, 0, 8, 0);
  row->setSpacing(0);
  auto* icon = new QLabel(button_);
  icon->setObjectName("IconOP");
  icon->setFixedWidth(kIconSlot);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(oidcProviderIcon(op_));
  // The icon and the label cover the button, so they let mouse events through; otherwise a click
  // on them would not reach it.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* label = new QLabel(button_);
  label->setObjectName("LabelOP");
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setStyleSheet("QLabel { color: white; }");
  bindText(label, [this, brand] {
    return ctx_.translator().translate("Continue with {") + brand.label + "}";
  });
  row->addWidget(icon);
  row->addWidget(label, 1);
  QObject::connect(button_, &QPushButton::clicked, this, [this] { onClick(); });
  col->addWidget(button_);

  statusArea_ = new QWidget(this);
  statusArea_->setObjectName("OidcStatusArea");
  auto* sc = new QVBoxLayout(statusArea_);
  sc->setContentsMargins(0, 0, 0, 0);
  status_ = new OidcAuthStatus(ctx, statusArea_);
  sc->addWidget(status_);
  errorBox_ = new QFrame(statusArea_);
  errorBox_->setObjectName("OidcErrorBox");
  errorBox_->setStyleSheet("QFrame#OidcErrorBox { border: 1px solid #F44336; border-radius: 4px; }");
  auto* er = new QHBoxLayout(errorBox_);
  er->setContentsMargins(6, 4, 6, 4);
  auto* errIcon = new QLabel(errorBox_);
  errIcon->setPixmap(materialPixmap(MaterialIcon::warning, 16, QColor(0xF4, 0x43, 0x36)));
  er->addWidget(errIcon);
  error_ = new QLabel(errorBox_);
  error_->setObjectName("OidcError");
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->setStyleSheet("QLabel { color: #F44336; border: none; }");
  er->addWidget(error_, 1);
  sc->addWidget(errorBox_);
  col->addWidget(statusArea_);

  lastOp_ = hooks_.currentOp->value();
  listeners_.push_back(hooks_.currentOp->listen(this, [this] {
    const QString now = hooks_.currentOp->value();
    // Another sign-in taking over clears this provider's old error. An empty value does not: a
    // failure itself empties currentOp, and its text must stay visible. So after GitHub fails the
    // message remains until, say, GitLab or the password sign-in starts.
    if (now != lastOp_ && !now.isEmpty() && now != op_.name) failedText_.clear();
    lastOp_ = now;
    apply();
  }));
  if (hooks_.cancelling) listeners_.push_back(hooks_.cancelling->listen(this, [this] { apply(); }));
  bindView(this, [this] { apply(); });
}

// Coroutines hold their own copy of alive_, so they can still read the flag after the view is
// destroyed. It turns false at the start of destruction, before the QPointers are cleared.
WidgetOP::~WidgetOP() {
  *alive_ = false;
  pollTimer_.cancel();
}

bool WidgetOP::isCurrentAttempt(int attempt) const {
  return *alive_ && attempt == attempt_ && hooks_.currentOp->value() == op_.name;
}

// Moves the number on, so replies and copy actions bound to the old one are ignored. Clearing the
// address lets the first address of the next attempt count as new and be opened.
void WidgetOP::invalidateAttempt() {
  ++attempt_;
  authUrl_.clear();
}

// Rebuilds what is visible from the fields and currentOp, so it can be called at any time. An
// error takes precedence over progress. The button stays enabled while another provider runs,
// because pressing it replaces that sign-in.
void WidgetOP::apply() {
  const QString op = hooks_.currentOp->value();
  const bool canStart = hooks_.canStart ? hooks_.canStart() : true;
  button_->setEnabled(op != kPasswordSignInOp && canStart);
  const bool shown = !failedText_.isEmpty() || op == op_.name;
  statusArea_->setVisible(shown);
  Translator& tr = ctx_.translator();
  if (!failedText_.isEmpty()) {
    status_->hide();
    errorBox_->show();
    error_->setText(tr.translate(failedText_));
  } else {
    errorBox_->hide();
    status_->setVisible(!stateText_.isEmpty());
    if (!stateText_.isEmpty())
      status_->set(tr.translate(stateText_), tr.translate("Browser didn't open? Use the url below to sign in."),
                   authUrl_, tr.translate("Copy to clipboard"),
                   authUrl_.isEmpty() ? std::function<void()>() : copyActionNow());
  }
}

std::function<void()> WidgetOP::copyActionNow() {
  QPointer<WidgetOP> self(this);
  // Binds the attempt and the address of this moment. A link built for attempt 2 does nothing once
  // attempt 3 has begun, even if it is pressed before the next refresh.
  return [self, attempt = attempt_, url = authUrl_] {
    if (!self || !self->isCurrentAttempt(attempt) || url.isEmpty() || self->authUrl_ != url) return;
    self->copyAuthUrl(url);
  };
}

void WidgetOP::copyAuthUrl(const QString& url) {
  try {
    QClipboard* board = QGuiApplication::clipboard();
    if (!board) throw std::runtime_error("no clipboard");
    board->setText(url);
    showToast(ctx_, ctx_.translator().translate("Copied"));
  } catch (const std::exception& e) {
    // Logs the type of the exception and not its text, which keeps the sign-in address out of the
    // log.
    ctx_.log().print(std::string("Failed to copy OIDC authentication URL (") + typeid(e).name() + ")");
    showToast(ctx_, ctx_.translator().translate("Failed"));
  }
}

void WidgetOP::onClick() {
  if (hooks_.canStart && !hooks_.canStart()) return;
  // A new attempt.
  stopPolling();
  invalidateAttempt();
  stateText_ = "Waiting account auth";
  failedText_.clear();
  // Taken after invalidateAttempt, so the first click works with attempt 1, and a second click
  // moves to 2 and makes the first one's replies stale.
  const int attempt = attempt_;
  apply();
  QPointer<WidgetOP> self(this);
  auto alive = alive_;
  spawn(
      [self, alive, attempt, name = op_.name, onStart = hooks_.onStart]() -> QCoro::Task<> {
        bool started = false;
        QString error;
        try {
          auto task = onStart(name);
          started = co_await task;
        } catch (const std::exception& e) {
          error = QString::fromUtf8(e.what());
          // An empty error string means success below, so an exception without text gets a
          // placeholder. The failure is handled after the catch block because co_await is not
          // allowed inside one.
          if (error.isEmpty()) error = "error";
        }
        if (!*alive || !self) co_return;
        if (!error.isEmpty()) {
          auto failure = self->handleFailure(attempt, error, "start account authentication");
          co_await failure;
          co_return;
        }
        // A false result means the start was superseded or refused, which is not an error: no
        // polling begins and nothing is reported.
        if (started && self->isCurrentAttempt(attempt)) self->beginQueryState(attempt);
      },
      &ctx_.log(), "oidc start");
}

void WidgetOP::beginQueryState(int attempt) {
  stopPolling();
  QPointer<WidgetOP> self(this);
  auto tick = [self, attempt] {
    if (self) detach(self->runQuery(attempt), &self->ctx_.log(), "oidc query");
  };
  // Asks once at once, so the first state does not wait a second. The check after it covers a
  // query that finishes immediately and closes the dialog. If it merely ended the attempt, the
  // next tick finds that out and stops the timer.
  tick();
  if (self) pollTimer_ = periodic(ctx_.timers(), 1000, tick);
}

QCoro::Task<> WidgetOP::runQuery(int attempt) {
  // A slow query makes later ticks return here, so at most one is pending per view. The tick does
  // not wait its turn; the next one tries again.
  if (queryInFlight_) co_return;
  if (!isCurrentAttempt(attempt)) {
    stopPolling();
    co_return;
  }
  queryInFlight_ = true;
  QPointer<WidgetOP> self(this);
  auto alive = alive_;
  QString error;
  try {
    auto pending = ctx_.bind().mainAccountAuthResult();
    std::string text = co_await pending;
    // Runs inside the try block, so a malformed state is treated like a failed query. It may also
    // destroy this view through the body handler, which is why both guards are checked again
    // before queryInFlight_ is written.
    if (*alive && self) updateState(attempt, q(text));
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = "error";
  }
  if (!*alive || !self) co_return;
  queryInFlight_ = false;
  if (!error.isEmpty()) {
    auto failure = handleFailure(attempt, error, "query account authentication");
    co_await failure;
  }
}

// The text belongs to the attempt that asked for it, so an answer that arrives after a new click
// or a finished sign-in is dropped. An empty or null state changes nothing and polling goes on.
void WidgetOP::updateState(int attempt, const QString& text) {
  if (!isCurrentAttempt(attempt) || text.isEmpty()) return;
  std::optional<OidcAuthState> st = parseOidcAuthState(text);
  if (!st) return;
  QString stateMsg = st->stateMsg;
  // Without an address there is nothing for the user to do yet, so the wording set by the click
  // stays and the text does not flicker.
  if (stateMsg == "Requesting account auth" && st->url.isEmpty()) stateMsg = "Waiting account auth";
  if (st->authBody) {
    // All state is settled before the handler runs, since nothing of this view may be touched
    // afterwards.
    stopPolling();
    invalidateAttempt();
    hooks_.currentOp->set(QString());
    apply();
    // The body can carry the access token: it goes to the dialog only, never to the log.
    // The handler closes the dialog, and this view with it: it runs from a copy.
    std::function<void(const Json&)> handler = hooks_.onAuthBody;
    if (handler) handler(*st->authBody);
    return;
  }
  // Holds for the first address of an attempt only; later states repeat it and must not open the
  // browser again each second.
  const bool newUrl = authUrl_.isEmpty() && !st->url.isEmpty();
  if (stateMsg != stateText_ || st->failedMsg != failedText_ || newUrl) {
    stateText_ = stateMsg;
    failedText_ = st->failedMsg;
    if (newUrl) authUrl_ = st->url;
    if (!failedText_.isEmpty()) {
      invalidateAttempt();
      // failedText_ is set before this, because the listeners of currentOp redraw at once and must
      // already find the error. The text also keeps the status area visible when currentOp is
      // empty.
      hooks_.currentOp->set(QString());
      stopPolling();
    }
    apply();
  }
  // Skipped when the core reports that it has opened the address itself, which avoids a second
  // browser tab.
  if (newUrl && st->failedMsg.isEmpty() && !st->urlLaunched) launchAuthUrl(st->url);
}

// The detail goes to the log and the user sees a plain "Failed". A stale attempt is logged and
// otherwise ignored, so it cannot stop the polling of its successor.
QCoro::Task<> WidgetOP::handleFailure(int attempt, QString error, QString action) {
  ctx_.log().print("Failed to " + action + " " + error);
  if (!isCurrentAttempt(attempt)) co_return;
  stopPolling();
  failedText_ = "Failed";
  apply();
  QPointer<WidgetOP> self(this);
  auto alive = alive_;
  try {
    auto cancel = hooks_.onCancel(op_.name);
    const bool cancelled = co_await cancel;
    if (!*alive || !self) co_return;
    // currentOp is released only when the cancel took effect for this attempt; otherwise it may
    // already name another sign-in.
    if (cancelled && isCurrentAttempt(attempt)) {
      invalidateAttempt();
      hooks_.currentOp->set(QString());
      apply();
    }
  } catch (const std::exception& e) {
    if (*alive && self) ctx_.log().print(std::string("Failed to cancel account authentication ") + e.what());
  }
}

void WidgetOP::launchAuthUrl(const QString& url) {
  QPointer<WidgetOP> self(this);
  InstanceContext* c = &ctx_;
  spawn(
      [self, c, url]() -> QCoro::Task<> {
        // The server address decides whether plain http is acceptable, so it is fetched before
        // opening. On refusal the address is still shown in the fallback link.
        auto pending = c->bind().mainGetApiServer();
        const std::string api = co_await pending;
        if (!self) co_return;
        if (!mayLaunchAuthUrl(url, q(api))) {
          c->log().print("Failed to open OIDC authentication URL");
          co_return;
        }
        try {
          UrlLauncher& launcher = c->single<UrlLauncher>();
          if (launcher.open) launcher.open(QUrl(url, QUrl::StrictMode));
        } catch (const std::exception& e) {
          c->log().print(std::string("Failed to open OIDC authentication URL (") + typeid(e).name() + ")");
        }
      },
      &ctx_.log(), "oidc launch");
}

// ---- the list ----

LoginWidgetOP::LoginWidgetOP(InstanceContext& ctx, const std::vector<ConfigOP>& ops, OidcHooks hooks, QWidget* parent)
    : QWidget(parent) {
  setObjectName("LoginWidgetOP");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget(scroll);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) {
      auto* divider = new QFrame(column);
      divider->setObjectName("OidcDivider");
      divider->setFrameShape(QFrame::HLine);
      divider->setFixedWidth(kColumnWidth);
      col->addWidget(divider, 0, Qt::AlignHCenter);
    }
    // Each provider gets a copy of the hooks, but the copies share one currentOp, which is how a
    // start in one row clears the error in another. The column owns the widgets through Qt;
    // widgets_ just refers to them.
    auto* w = new WidgetOP(ctx, ops[i], hooks, column);
    widgets_.push_back(w);
    col->addWidget(w, 0, Qt::AlignHCenter);
  }
  col->addStretch(1);
  scroll->setWidget(column);
  scroll->setFixedWidth(kColumnWidth + 16);
  // Room for the buttons and one status area; a longer list scrolls.
  scroll->setMinimumHeight(std::min(column->sizeHint().height() + 140, 360));
  outer->addWidget(scroll, 0, Qt::AlignHCenter);
}

}  // namespace korvane
