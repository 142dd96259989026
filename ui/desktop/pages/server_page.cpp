/*
 * Shows the clients connected to this machine in one small window: a tab and a card for each, with
 * permission tiles, buttons that depend on the client's state, and a chat or file-log page that
 * opens beside them. ServerModel drives it: it adds tabs through the window hooks that bindModels
 * installs, and its notifications make the manager and the cards rebuild from client records
 * looked up by id. Taps on a card's tiles and buttons pass through checkClickTime, which drops
 * clicks made by the remote side, before they reach the core or a model. The hooks must be in
 * place before the ConnectionManager is made, as its constructor asks for the client state. The
 * models outlive the window, so callbacks hold weak references and the destructor puts plain hooks
 * back.
 */
#include "desktop/pages/server_page.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>

#include "common/helpers.hpp"
#include "common/tasks.hpp"
#include "common/widgets/audio_input.hpp"
#include "common/widgets/chat_page.hpp"
#include "common/widgets/cm_window_env.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/main.hpp"
#include "main/options.hpp"
#include "main/platform_channel.hpp"
#include "main/session_access.hpp"
#include "main/shell_helpers.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/cm_file_model/cm_file_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

// Window widths with the side page closed and open. cmPageWidths measures against both, so the
// widths a caller sets on the window have to agree with them.
constexpr int kClosedWidth = 300;
constexpr int kOpenWidth = 700;
// The top byte of these colours is alpha, so they go through QColor::fromRgba; the Cancel button
// relies on this by passing 0x00000000 for no fill at all.
constexpr QRgb kAccent = 0xFF0071FF;
constexpr QRgb kGreen = 0xFF388E3C;
constexpr QRgb kRed = 0xFFE53935;
constexpr QRgb kLightRed = 0xFFE57373;
constexpr QRgb kPurple = 0xFF8E24AA;
constexpr QRgb kOffGrey = 0xFF616161;
// An inline avatar of a client not yet admitted is shown only up to this size.
constexpr qsizetype kMaxInlineAvatar = 256 * 1024;

QString txt(InstanceContext& ctx, const QString& text) { return ctx.translator().translate(text); }

// Outside texts (names, ids, paths) are never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

// One line of plain text cut with an ellipsis to the label's width.
class ElideLabel : public QLabel {
 public:
  // The Ignored policy makes the layout decide the width whatever the text. With a text-based size
  // hint, cutting the text would change the hint and with it the width that the cut was made for.
  explicit ElideLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  // The uncut text is kept beside the shown one, so a wider label can bring back characters that a
  // narrower one had cut. The tooltip carries the whole text meanwhile.
  void setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    elide();
  }

 private:
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, width()))); }
  QString full_;
};

// The guards keep the remote keyboard away: no control of the window takes the focus.
void noFocus(QWidget* w) { w->setFocusPolicy(Qt::NoFocus); }

// Carries out window actions on the native window that the hub holds for this shell. The window is
// looked up on every call and not stored, so an action after the window was closed does nothing,
// and isMinimized then answers false.
class HubEffects : public CmWindowEffects {
 public:
  explicit HubEffects(InstanceContext& ctx) : ctx_(&ctx) {}
  QCoro::Task<> show() override { co_await showCmWindow(*ctx_); }
  QCoro::Task<> hide() override { co_await hideCmWindow(*ctx_); }
  QCoro::Task<> bringToFront() override { co_await windowOnTop(*ctx_); }
  void minimize() override {
    if (NativeWindow* w = window()) w->showMinimized();
  }
  bool isMinimized() override {
    NativeWindow* w = window();
    return w && w->isMinimized();
  }
  void close() override {
    AppShell& shell = shellOf(*ctx_);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().close(shell.windowId());
  }
  void setTitle(const QString& title) override {
    AppShell& shell = shellOf(*ctx_);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().setTitle(shell.windowId(), title);
  }
  // The window system performs the move itself once startSystemMove is called, so no mouse moves
  // are tracked here. windowHandle is null until the native window exists.
  void startDrag() override {
    if (NativeWindow* w = window())
      if (QWindow* handle = w->windowHandle()) handle->startSystemMove();
  }
  QCoro::Task<> resize(int width, int height) override {
    NativeWindow* w = window();
    if (!w) co_return;
    // The user cannot resize the window; only the side page's toggle does.
    w->setFixedSize(width, height);
    w->show();
    w->placeAtTopRight();
    co_return;
  }
  QCoro::Task<> terminate() override { co_await shellOf(*ctx_).windowUtil().terminate(); }

 private:
  NativeWindow* window() {
    AppShell& shell = shellOf(*ctx_);
    return shell.hub().isOpen(shell.windowId()) ? shell.hub().window(shell.windowId()) : nullptr;
  }
  InstanceContext* ctx_;
};

// A tap target of the window: pressing runs onTapDown (with the global position), a
// release inside runs onTap.
class Tappable : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> onTap;
  std::function<void(QPoint)> onTapDown;

 protected:
  // Other buttons are left alone. onTapDown runs on the press itself, before it is known whether
  // the press will end as a tap.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    pressed_ = true;
    if (onTapDown) onTapDown(e->globalPosition().toPoint());
  }
  // Any button's release ends the press, so releasing the right button while the left is held
  // cancels the tap. The flag is cleared before onTap runs, because the handler may lead to this
  // widget being replaced.
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    pressed_ = false;
    if (tap && onTap) onTap();
  }

 private:
  bool pressed_ = false;
};

// A square permission tile.
class PermissionTile : public Tappable {
 public:
  PermissionTile(char16_t glyph, bool on, bool changeable, QWidget* parent)
      : Tappable(parent), glyph_(glyph), on_(on), changeable_(changeable) {
    setFixedSize(48, 48);
    noFocus(this);
    setCursor(changeable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  bool on() const { return on_; }
  // Off is grey whether or not it can be changed. On is the accent colour, at 60 percent opacity
  // when the user may not change it.
  QColor fill() const {
    if (!on_) return QColor::fromRgba(kOffGrey);
    QColor c = QColor::fromRgba(kAccent);
    if (!changeable_) c.setAlphaF(0.6);
    return c;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(rect(), 6, 6);
    const QPixmap icon = materialPixmap(glyph_, 28, Qt::white);
    p.drawPixmap((width() - 28) / 2, (height() - 28) / 2, icon);
  }
  void enterEvent(QEnterEvent* e) override {
    // The tooltip shows at once, not after the usual wait.
    if (!toolTip().isEmpty()) QToolTip::showText(e->globalPosition().toPoint(), toolTip(), this);
    Tappable::enterEvent(e);
  }

 private:
  char16_t glyph_;
  bool on_;
  bool changeable_;
};

// A rounded 28-high bar with an optional icon and the label.
class PanelButton : public Tappable {
 public:
  PanelButton(const QString& label, QColor fill, QColor text, std::optional<QColor> border, char16_t icon,
              QWidget* parent)
      : Tappable(parent), label_(label), fill_(fill), text_(text), border_(border), icon_(icon) {
    setFixedHeight(28);
    setMinimumWidth(60);
    noFocus(this);
    setCursor(Qt::PointingHandCursor);
  }
  const QString& label() const { return label_; }
  QColor fillColor() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(border_ ? QPen(*border_, 1) : Qt::NoPen);
    p.setBrush(fill_);
    // The half-pixel inset puts the centre of the 1-pixel border line on pixel centres, so the
    // border is drawn sharp and stays inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    QFontMetrics fm(font());
    const int iconSize = icon_ ? 16 : 0;
    const int gap = icon_ ? 4 : 0;
    // The label gets the width less 8 for the edges and less the icon and its gap. With a width of
    // 100 and an icon that is 100 - 8 - 16 - 4 = 72. A text 50 wide makes a group of 70, so the
    // icon starts at x = 15 and the text at 35.
    const QString text = fm.elidedText(label_, Qt::ElideRight, width() - 8 - iconSize - gap);
    const int total = iconSize + gap + fm.horizontalAdvance(text);
    int x = (width() - total) / 2;
    if (icon_) {
      p.drawPixmap(x, (height() - iconSize) / 2, materialPixmap(icon_, iconSize, Qt::white));
      x += iconSize + gap;
    }
    p.setPen(text_);
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text);
  }

 private:
  QString label_;
  QColor fill_;
  QColor text_;
  std::optional<QColor> border_;
  char16_t icon_;
};

// The initial avatar: the name's colour and its first character.
QWidget* initialAvatar(const QString& name, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName("initialAvatar");
  l->setFixedSize(size, size);
  l->setAlignment(Qt::AlignCenter);
  l->setTextFormat(Qt::PlainText);
  l->setText(name.isEmpty() ? QStringLiteral("?") : QString(name.at(0)));
  QFont f = l->font();
  f.setPixelSize(size / 2);
  f.setBold(true);
  l->setFont(f);
  const QColor c = str2color(name);
  l->setStyleSheet(QString("QLabel#initialAvatar{background:%1;color:white;border-radius:6px}").arg(c.name()));
  return l;
}

// A client not yet admitted gets only a size-capped inline picture: nothing it names is
// fetched from the network.
bool inlineAvatarAllowed(const QString& avatar) {
  // The prefix is tested first, so the size matters only for inline pictures.
  return avatar.startsWith("data:image/") && avatar.size() <= kMaxInlineAvatar;
}

// Ties a permission's name in the core to its place in the client record. name goes to
// cmSwitchPermission and into the tile's object name, label is a translation key, and field is the
// Client flag that is read for drawing and written after a switch.
struct Permission {
  const char* name;
  const char* label;
  char16_t glyph;
  bool Client::*field;
};

// The order here is the order of the tiles on the board. The list is built once and lives until
// the program ends, so PrivilegeBoard can hold pointers to its entries.
const std::vector<Permission>& permissions() {
  static const std::vector<Permission> all = {
      {"keyboard", "Enable keyboard/mouse", 0xE312, &Client::keyboard},
      {"clipboard", "Enable clipboard", 0xE14F, &Client::clipboard},
      {"audio", "Enable audio", 0xE050, &Client::audio},
      {"file", "Enable file copy and paste", 0xE2C6, &Client::file},
      {"restart", "Enable remote restart", 0xE5D5, &Client::restart},
      {"recording", "Enable recording session", 0xE04B, &Client::recording},
      {"privacy_mode", "Enable privacy mode", 0xE8F5, &Client::privacyMode},
  };
  return all;
}

}  // namespace

// These are the effects a DesktopServerPage falls back on when its constructor is given none.
std::shared_ptr<CmWindowEffects> hubCmWindowEffects(InstanceContext& ctx) { return std::make_shared<HubEffects>(ctx); }

// The option is read anew on each call, so a change takes effect at the next click without
// rebuilding any widget.
bool allowRemoteCMModification(InstanceContext& ctx) {
  const QString v = QString::fromStdString(ctx.bind().mainGetLocalOption("allow-remote-cm-modification"));
  return option2bool("allow-remote-cm-modification", v);
}

// Runs the action only if the click came from the local user. The core is asked to check the
// remote side's clicks, and its last click time is compared with the time of this one. With the
// option on, the action runs at once and nothing is asked. The action may run well after the tap,
// so it must not rely on the tapped widget still being there.
QCoro::Task<> checkClickTime(InstanceContext& ctx, int32_t connId, std::function<void()> action) {
  if (allowRemoteCMModification(ctx)) {
    if (action) action();
    co_return;
  }
  // The context can be destroyed during any of the awaits below, so it is checked after each one
  // before it is used again.
  QPointer<InstanceContext> alive(&ctx);
  // Taken before the first await, so that the time the core needs to answer does not count as part
  // of the gap.
  const int64_t clickAt = ctx.timers().wallMs();
  auto check = ctx.bind().cmCheckClickTime(connId);
  co_await std::move(check);
  if (!alive) co_return;
  // The core's time of the remote side's last click is read 120 ms later.
  co_await sleepFor(ctx.timers(), 120);
  if (!alive) co_return;
  auto read = ctx.bind().cmGetClickTime();
  const double remoteAt = co_await std::move(read);
  if (!alive) co_return;
  // For a click at 10000 and a remote click at 9950 the gap is 50, so the action is dropped; with
  // the remote click at 9000 the gap is 1000 and it runs. A remote time later than the click gives
  // a negative gap and drops it too. Exactly 120 is dropped as well.
  if (static_cast<double>(clickAt) - remoteAt > 120 && action) action();
}

// Splits the given width into control page and side page. b is how far the width falls short of
// the closed or open window width, as frame margins cause, and the control page gives up that
// much. 298 gives control 298 and side 0; 698 gives b = 2, control 298 and side 400.
CmPageWidths cmPageWidths(int width) {
  int b = width > kClosedWidth ? kOpenWidth - width : kClosedWidth - width;
  // A shortfall above 50 is no margin but a width on its way between the two sizes, and a negative
  // one means the window is wider than expected. Both leave the control page at 300: a width of
  // 500 gives b = 200, then 0, and so a side page of 200.
  if (b < 0 || b > 50) b = 0;
  const int control = kClosedWidth - b;
  return {control, width > kClosedWidth ? width - control : 0};
}

// ---- DesktopServerPage ----

DesktopServerPage::DesktopServerPage(InstanceContext& ctx, std::shared_ptr<CmWindowEffects> effects, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      ffi_(ctx.globalFFI()),
      effects_(effects ? std::move(effects) : hubCmWindowEffects(ctx)),
      tabs_(std::make_shared<DesktopTabController>(ctx, DesktopTabType::cm)) {
  setObjectName("DesktopServerPage");
  setAutoFillBackground(true);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(1, 1, 1, 1);
  // Without the global session there are no models to show. Nothing is hooked up in that case,
  // which is why the destructor also stops early when ffi_ is null.
  if (!ffi_) {
    l->addWidget(plainLabel(txt(ctx, "Waiting"), this), 1, Qt::AlignCenter);
    return;
  }
  // A hidden parent that owns each new card until the tab bar takes it over, so that a card never
  // appears as a window of its own.
  cardHolder_ = new QWidget(this);
  cardHolder_->hide();
  // Makes this window's tab controller available through the registry while the page exists; the
  // destructor takes it out again.
  ctx.registry().put<DesktopTabController>(tabs_);
  // This has to come before the ConnectionManager is made: its constructor calls
  // updateClientState, and the tabs that may result are added through the hooks installed here.
  bindModels();
  QPointer<DesktopServerPage> self(this);
  // Removing the last tab closes the window. The cards are dropped first, so that none is left
  // behind for a tab that no longer exists.
  tabs_->onTabRemoved = [self](int, const QString&) {
    if (!self) return;
    self->dropGoneCards();
    if (self->tabs_->length() == 0) self->closeWindow();
  };
  tabs_->state.listen(this, [this] { dropGoneCards(); });
  manager_ = new ConnectionManager(ctx, *this, ffi_->serverModel(), ffi_->chatModel(), ffi_->cmFileModel(), this);
  l->addWidget(manager_, 1);
  // The core's controlled-side events reach the global session's models from now on.
  detach(ffi_->updateEventListener(ffi_->sessionId(), std::string()), &ctx.log(), "cm event listener");
  // The tab bar set the window's close handler when it was made; this window decides.
  shellOf(ctx).windowCloseHandler = [self] {
    if (!self) return;
    // closing_ is already set when closeWindow started the closing, or when the user has agreed to
    // it before. Asking again would then be wrong, so the shutdown starts directly.
    if (self->closing_) {
      detach(self->onWindowClose(), &self->ctx_.log(), "onWindowClose");
      return;
    }
    // The window manager's close button: the window is closing once the user agrees.
    spawn([self]() -> QCoro::Task<> {
      if (!self) co_return;
      auto asking = self->askToClose();
      const bool go = co_await std::move(asking);
      // The page may have been destroyed while the question was open. A refusal leaves closing_
      // unset, so the next press of the close button asks again.
      if (!self || !go) co_return;
      self->closing_ = true;
      co_await self->onWindowClose();
    }, &self->ctx_.log(), "handleWindowCloseButton");
  };
  QPalette pal = palette();
  pal.setColor(QPalette::Window, MyTheme::currentThemeMode(ctx) == ThemeMode::dark ? QColor(0x40, 0x40, 0x40)
                                                                                     : QColor(0xDE, 0xDE, 0xDE));
  setPalette(pal);
}

// Undoes the constructor's wiring in an order that matters. Qt would delete the child widgets only
// after this class's members are gone, but the manager's destructor still uses the tab controller,
// so the manager and the cards are deleted by hand first. Both models then get a window
// environment without closures that point to this page.
DesktopServerPage::~DesktopServerPage() {
  if (!ffi_) return;
  // The views use the tab controller: they go before it does.
  delete manager_;
  manager_ = nullptr;
  delete cardHolder_;
  cardHolder_ = nullptr;
  shellOf(ctx_).windowCloseHandler = nullptr;
  tabs_->onTabRemoved = nullptr;
  tabs_->onTabSelected = nullptr;
  // The models outlive the window; their hooks to it go with it.
  ffi_->serverModel().setWindowEnv(cmWindowEnv(ctx_));
  ffi_->chatModel().setWindowEnv(cmWindowEnv(ctx_));
  ctx_.registry().remove<DesktopTabController>();
}

// Hands both models one set of window hooks. The hooks hold the effects weakly and the page
// through a QPointer, because the models keep them and must neither extend the page's life nor
// reach it after its end. A hook called too late does nothing, and isMinimized answers false.
void DesktopServerPage::bindModels() {
  CmWindowEnv env = cmWindowEnv(ctx_, tabs_.get());
  std::weak_ptr<CmWindowEffects> fx = effects_;
  QPointer<DesktopServerPage> self(this);
  env.showCmWindow = [fx]() -> QCoro::Task<> {
    if (auto e = fx.lock()) co_await e->show();
  };
  env.hideCmWindow = [fx]() -> QCoro::Task<> {
    if (auto e = fx.lock()) co_await e->hide();
  };
  env.windowOnTop = [fx](std::optional<int>) -> QCoro::Task<> {
    if (auto e = fx.lock()) co_await e->bringToFront();
  };
  env.minimizeWindow = [fx] {
    if (auto e = fx.lock()) e->minimize();
  };
  env.isMinimized = [fx]() -> QCoro::Task<bool> {
    auto e = fx.lock();
    co_return e && e->isMinimized();
  };
  env.closeWindow = [self] {
    if (self) self->closeWindow();
  };
  env.alignedResize = [fx](int w, int h) -> QCoro::Task<> {
    if (auto e = fx.lock()) co_await e->resize(w, h);
  };
  // This raw pointer is used only after the check on self in addTab. The controller belongs to the
  // page, so it exists as long as the page does.
  DesktopTabController* tabs = tabs_.get();
  env.addTab = [self, tabs](const CmTab& t) {
    if (!self) return;
    // A key that is already in the bar is passed on with just its key and label. Making a card
    // here would replace the one the tab is showing.
    if (tabs->indexOf(t.key) >= 0) {
      tabs->add(TabInfo{t.key, t.label});
      return;
    }
    TabInfo info;
    info.key = t.key;
    info.label = t.label;
    // The tab itself offers no closing; a client leaves through the buttons on its card.
    info.canClose = false;
    info.page = self->makeCard(t);
    tabs->add(std::move(info));
  };
  ffi_->serverModel().setWindowEnv(env);
  ffi_->chatModel().setWindowEnv(env);
}

// Creates the card for a tab and records it under the tab's key, so that dropGoneCards can find it
// once the tab is gone. An earlier card under the same key is scheduled for deletion, leaving one
// recorded card per key.
QWidget* DesktopServerPage::makeCard(const CmTab& tab) {
  if (auto it = cards_.find(tab.key); it != cards_.end() && it->second) it->second->deleteLater();
  auto* card = new ConnectionCard(ctx_, *this, ffi_->serverModel(), ffi_->chatModel(), tab.connId, cardHolder_);
  cards_[tab.key] = card;
  return card;
}

// Brings cards_ back in line with the tab bar. Entries whose card no longer exists are erased, and
// cards whose key has left the bar are hidden now and deleted later, since the call may come from
// a handler of that very card. erase returns the next iterator, so only the last branch advances.
void DesktopServerPage::dropGoneCards() {
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (!it->second) {
      it = cards_.erase(it);
    } else if (tabs_->indexOf(it->first) < 0) {
      it->second->hide();
      it->second->deleteLater();
      it = cards_.erase(it);
    } else {
      ++it;
    }
  }
}

// May be called more than once for the same end, for example by the last tab's removal and by the
// Close button. closing_ lets just the first call through to the hub.
void DesktopServerPage::closeWindow() {
  if (closing_) return;
  closing_ = true;
  effects_->close();
}

// Answers whether closing may go ahead. With fewer than two tabs, or with the confirm option off,
// the answer is yes without a dialog.
QCoro::Task<bool> DesktopServerPage::askToClose() {
  if (tabs_->length() < 2) co_return true;
  const QString confirm = QString::fromStdString(ctx_.bind().mainGetLocalOption("enable-confirm-closing-tabs"));
  if (!option2bool("enable-confirm-closing-tabs", confirm)) co_return true;
  co_return co_await closeConfirmDialog(ctx_);
}

// Serves the close button of the tab bar. It answers false if the page was destroyed while the
// dialog was open, and otherwise passes on the user's choice after starting the close.
QCoro::Task<bool> DesktopServerPage::handleWindowCloseButton() {
  QPointer<DesktopServerPage> self(this);
  auto asking = askToClose();
  const bool go = co_await std::move(asking);
  if (!self) co_return false;
  if (go) closeWindow();
  co_return go;
}

// Shuts the session down once, however often it is called. The session, the effects and the log
// are copied into the coroutine first: the page may be destroyed while it waits, so no member is
// touched after the first await.
QCoro::Task<> DesktopServerPage::onWindowClose() {
  if (closed_ || !ffi_) co_return;
  closed_ = true;
  // If closing the clients removes tabs, onTabRemoved calls closeWindow; with this flag set that
  // call returns without closing a second time.
  closing_ = true;
  std::shared_ptr<FFI> ffi = ffi_;
  std::shared_ptr<CmWindowEffects> effects = effects_;
  DebugLog* log = &ctx_.log();
  // Both run together; the host is told to end once both have finished.
  auto closeAll = ffi->serverModel().closeAll();
  auto closeFfi = ffi->close();
  // Each wait has its own handler, so a failure in one is logged and neither skips the wait for
  // the other nor keeps terminate from being reached.
  try {
    co_await std::move(closeAll);
  } catch (const std::exception& e) {
    log->print(QString("closeAll: ") + e.what());
  }
  try {
    co_await std::move(closeFfi);
  } catch (const std::exception& e) {
    log->print(QString("close: ") + e.what());
  }
  co_await effects->terminate();
}

// ---- ConnectionManager ----

namespace {

// The page view: the side page and the control page side by side at the widths of the
// width rule.
class CmPageView : public QWidget {
 public:
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (onResize) onResize();
  }
};

}  // namespace

// Sets up the two faces of the window, waiting and tabs, and lets the server model switch between
// them. The tab options receive builders that call back into this object, so each of them checks
// self first. Listening starts after both faces exist, because rebuild uses them, and asking for
// the client state comes last.
ConnectionManager::ConnectionManager(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server,
                                     ChatModel& chat, CmFileModel& files, QWidget* parent)
    : QWidget(parent), ctx_(ctx), page_(page), server_(server), chat_(chat), files_(files) {
  setObjectName("ConnectionManager");
  QPointer<ConnectionManager> self(this);
  page.tabController().onTabSelected = [self](const QString& key) {
    if (self) self->onSelected(key);
  };
  chat_.cmRole = true;
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  faces_ = new QStackedWidget(this);
  l->addWidget(faces_);

  // No client: a slim title bar (icon, drag area, close) and "Waiting".
  waiting_ = new QWidget(faces_);
  waiting_->setObjectName("CmWaiting");
  auto* wl = new QVBoxLayout(waiting_);
  wl->setContentsMargins(0, 0, 0, 0);
  auto* titleBar = new QWidget(waiting_);
  titleBar->setObjectName("CmTitleBar");
  titleBar->setFixedHeight(28);
  auto* tl = new QHBoxLayout(titleBar);
  tl->setContentsMargins(4, 0, 0, 0);
  auto* icon = new QLabel(titleBar);
  icon->setObjectName("AppIcon");
  icon->setPixmap(QPixmap(":/assets/logo.png").scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  tl->addWidget(icon);
  auto* drag = new Tappable(titleBar);
  drag->setObjectName("DragArea");
  drag->onTapDown = [self](QPoint) {
    if (self) self->page_.effects().startDrag();
  };
  tl->addWidget(drag, 1);
  ActionIcon* close = makeCmCloseButton(ctx, titleBar);
  noFocus(close);
  tl->addWidget(close);
  wl->addWidget(titleBar);
  auto* waitingText = plainLabel(txt(ctx, "Waiting"), waiting_);
  waitingText->setObjectName("WaitingText");
  wl->addWidget(waitingText, 1, Qt::AlignCenter);
  faces_->addWidget(waiting_);

  // Clients: the tab bar over the client cards, the side page beside them.
  DesktopTabOptions o;
  o.showMaximize = false;
  o.maxLabelWidth = 100;
  o.selectedBorderColor = QColor::fromRgba(kAccent);
  o.onWindowCloseButton = [self]() -> QCoro::Task<bool> {
    if (!self) co_return false;
    co_return co_await self->page_.handleWindowCloseButton();
  };
  // The tab's key is the connection id as decimal text. A key that is not a number, or an id
  // without a client, still yields a tab, just without the unread badge.
  o.tabBuilder = [self](const QString& key, QWidget*, QWidget* label, TabThemeConf) -> QWidget* {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(2);
    label->setToolTip(key);
    h->addWidget(label);
    if (self) {
      bool ok = false;
      const int id = key.toInt(&ok);
      if (Client* c = ok ? self->server_.clientById(id) : nullptr) {
        // A shared copy is needed because unreadMessageCountBuilder gets only a raw pointer. The
        // empty slot connected below does no work; its capture holds this copy until the badge is
        // destroyed, even if the client's record goes earlier.
        std::shared_ptr<Rx<int>> count = c->unreadChatMessageCount;
        QLabel* badge = unreadMessageCountBuilder(count.get());
        badge->setObjectName("UnreadBadge");
        // The badge keeps its counter while it shows it.
        QObject::connect(badge, &QObject::destroyed, [count] {});
        h->addWidget(badge);
      }
    }
    return w;
  };
  o.pageViewBuilder = [self](QWidget* pages) -> QWidget* {
    auto* view = new CmPageView;
    view->setObjectName("CmPageView");
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (!self) return view;
    InstanceContext* c = &self->ctx_;
    // The pointer entering a page blocks it only while it follows the remote side's mouse
    // (input within the last 120 ms), never merely because the guards are on.
    auto guarded = [c]() -> QCoro::Task<bool> {
      // Each call uses a flag of its own and returns what shouldBeBlocked left in it, so the
      // blocks' stored states are not changed by this check.
      auto flag = std::make_shared<Rx<bool>>(false);
      co_await shouldBeBlocked(*c, flag, [c]() -> QCoro::Task<bool> { co_return !allowRemoteCMModification(*c); });
      co_return flag->value();
    };
    auto* side = new QWidget(view);
    side->setObjectName("CmSidePage");
    auto* sl = new QVBoxLayout(side);
    sl->setContentsMargins(0, 0, 0, 0);
    QWidget* sideBlock = buildRemoteBlock(*c, *self->sidePageBlock_, side, true, guarded);
    sideBlock->setParent(view);
    noFocus(pages);
    QWidget* controlBlock = buildRemoteBlock(*c, *self->controlPageBlock_, pages, false, guarded);
    controlBlock->setParent(view);
    // The side page comes first in the row, so it opens to the left of the control page.
    row->addWidget(sideBlock);
    row->addWidget(controlBlock);
    self->pageView_ = view;
    self->sideHolder_ = sideBlock;
    self->controlHolder_ = controlBlock;
    view->onResize = [self] {
      if (self) self->layoutPages();
    };
    return view;
  };
  tab_ = new DesktopTab(ctx, page.tabController(), std::move(o), faces_);
  faces_->addWidget(tab_);
  // The window's size decides the faces', not the other way round.
  for (QWidget* face : {waiting_, static_cast<QWidget*>(tab_)}) face->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  // Every press or move over the tabs keeps the window from minimising.
  qApp->installEventFilter(this);

  server_.listen(this, [this] { rebuild(); });
  chat_.listen(this, [this] { refreshSidePage(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) onResumed();
  });
  rebuild();
  detach(server_.updateClientState(), &ctx.log(), "updateClientState");
}

// The filter sits on the application object, and the callback on a tab controller that the page
// still owns at this point. Both are taken back before this object goes.
ConnectionManager::~ConnectionManager() {
  qApp->removeEventFilter(this);
  page_.tabController().onTabSelected = nullptr;
}

// Sees the events of the whole application, so the cheap test of the type comes first. Only
// widgets reach the cast, and only the tab widget or something inside it counts. The event itself
// is never swallowed: the base class lets it pass on.
bool ConnectionManager::eventFilter(QObject* watched, QEvent* e) {
  if ((e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseMove) && watched->isWidgetType() &&
      tab_ && (watched == tab_ || tab_->isAncestorOf(static_cast<QWidget*>(watched)))) {
    if (server_.cmHiddenTimerPending()) {
      server_.cancelCmHiddenTimer();
      ctx_.log().print("CM hidden timer has been canceled");
    }
  }
  return QWidget::eventFilter(watched, e);
}

void ConnectionManager::rebuild() {
  faces_->setCurrentWidget(server_.clients().empty() ? waiting_ : static_cast<QWidget*>(tab_));
  refreshSidePage();
}

// Runs on every resize of the page view and before each refresh of the side page. A side width of
// 0 hides the side page instead of fixing it at zero. At 698 it is fixed at 400 and the control
// page gets the remaining 298.
void ConnectionManager::layoutPages() {
  if (!pageView_ || !sideHolder_ || !controlHolder_) return;
  // The side page takes its width; the control page the rest, which is the rule's control
  // width. The pages never widen the window themselves.
  const CmPageWidths w = cmPageWidths(pageView_->width());
  sideHolder_->setVisible(w.side > 0);
  if (w.side > 0) sideHolder_->setFixedWidth(w.side);
  controlHolder_->setMinimumWidth(0);
}

// Keeps the page beside the cards in step with the selected client. The page is replaced only when
// the client id or its kind, file or not, has changed, since a new page on every notification
// would throw away what the user is doing in it.
void ConnectionManager::refreshSidePage() {
  layoutPages();
  if (!sideHolder_) return;
  auto* side = sideHolder_->findChild<QWidget*>("CmSidePage");
  if (!side) return;
  const auto& v = page_.tabController().value();
  std::optional<std::pair<int32_t, bool>> shows;
  // The position of the selected tab serves as index into the client list, so both must keep the
  // same order. The bounds check covers moments when one of them is already longer than the other.
  if (v.selected >= 0 && v.selected < static_cast<int>(server_.clients().size())) {
    const Client& c = server_.clients()[static_cast<std::size_t>(v.selected)];
    shows = std::pair{c.id, c.type() == ClientType::file};
  }
  // Nothing has to be exchanged if the same client is shown and its page exists, or if there was
  // and is nothing to show. A chat page is told to rebuild for new messages; the file log listens
  // to its own model.
  if (shows == sideShows_ && (sidePage_ || !shows)) {
    if (auto* chat = qobject_cast<ChatPage*>(sidePage_)) chat->rebuild();
    return;
  }
  sideShows_ = shows;
  // The old page is deleted later and not at once, because the notification that led here may have
  // started inside it. Hiding it keeps it from being seen beside the new one until then.
  if (sidePage_) {
    sidePage_->hide();
    sidePage_->deleteLater();
    sidePage_ = nullptr;
  }
  sidePage_ = buildSidePage();
  if (sidePage_) {
    sidePage_->setParent(side);
    side->layout()->addWidget(sidePage_);
    sidePage_->show();
  }
}

QWidget* ConnectionManager::buildSidePage() {
  const auto& v = page_.tabController().value();
  if (v.selected < 0 || v.selected >= static_cast<int>(server_.clients().size())) return nullptr;
  const Client& c = server_.clients()[static_cast<std::size_t>(v.selected)];
  if (c.type() == ClientType::file) return new FileTransferLogPage(ctx_, files_);
  return new ChatPage(chat_, ChatPageType::desktopCM);
}

// Makes the client of a tab the current one everywhere: chat, window title, file log and side
// page. It is called both by the tab bar and by each new card on its first frame, so it has to
// bear being run again for the same client.
void ConnectionManager::onSelected(const QString& key) {
  bool ok = false;
  const int id = key.toInt(&ok);
  if (!ok) return;
  Client* c = server_.clientById(id);
  if (!c) return;
  const MessageKey messageKey(c->peerId, c->id);
  chat_.changeCurrentKey(messageKey);
  if (c->unreadChatMessageCount->value() > 0) {
    std::shared_ptr<Rx<int>> count = c->unreadChatMessageCount;
    QPointer<ConnectionManager> self(this);
    // Clearing the counter and showing the chat wait for the next turn of the event loop, after
    // this selection is complete. The counter is captured as a shared pointer, as the client may
    // have left by then.
    frames_.push_back(singleShot(ctx_.timers(), 0, [self, count, messageKey] {
      if (!self) return;
      count->set(0);
      detach(self->chat_.showChatPage(messageKey), &self->ctx_.log(), "showChatPage");
    }));
  }
  page_.effects().setTitle(getWindowNameWithId(ctx_, QString::fromStdString(c->peerId)));
  files_.updateCurrentClientId(c->id);
  refreshSidePage();
}

// When the application becomes active again, the block state of both pages is worked out anew, as
// it may be out of date from the time in the background. With the option on there is nothing to
// block.
void ConnectionManager::onResumed() {
  if (allowRemoteCMModification(ctx_)) return;
  detach(shouldBeBlocked(ctx_, controlPageBlock_), &ctx_.log(), "shouldBeBlocked");
  detach(shouldBeBlocked(ctx_, sidePageBlock_), &ctx_.log(), "shouldBeBlocked");
}

// ---- ConnectionCard ----

ConnectionCard::ConnectionCard(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server, ChatModel& chat,
                               int32_t connId, QWidget* parent)
    : QWidget(parent), ctx_(ctx), page_(page), server_(server), chat_(chat), connId_(connId) {
  // The card keeps the connection id and no Client pointer; each use looks the record up again and
  // stops if it is gone. The header is built once here and refreshed in place, while the board and
  // the panel are replaced by rebuild.
  setObjectName("ConnectionCard:" + QString::number(connId));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(6, 6, 6, 6);
  column_->setSpacing(6);

  header_ = new QWidget(this);
  header_->setObjectName("CmHeader");
  header_->setAttribute(Qt::WA_StyledBackground);
  header_->setStyleSheet(
      "QWidget#CmHeader{border-radius:8px;background:qlineargradient(x1:0,y1:0,x2:1,y2:1,"
      "stop:0 #0071FF,stop:1 #00B4FF)} QWidget#CmHeader QLabel{color:white}");
  auto* hr = new QHBoxLayout(header_);
  hr->setContentsMargins(8, 8, 8, 8);
  avatarHolder_ = new QWidget(header_);
  avatarHolder_->setFixedSize(70, 70);
  auto* al = new QVBoxLayout(avatarHolder_);
  al->setContentsMargins(0, 0, 0, 0);
  hr->addWidget(avatarHolder_, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  name_ = new ElideLabel(header_);
  name_->setObjectName("name");
  QFont nf = name_->font();
  nf.setPixelSize(18);
  nf.setBold(true);
  name_->setFont(nf);
  name_->setMinimumWidth(10);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  peer_ = plainLabel(QString(), header_);
  peer_->setObjectName("peerId");
  kinds_ = plainLabel(QString(), header_);
  kinds_->setObjectName("kinds");
  QFont small = kinds_->font();
  small.setPixelSize(11);
  kinds_->setFont(small);
  status_ = plainLabel(QString(), header_);
  status_->setObjectName("status");
  // Long names and targets are cut, never widen the card.
  for (QLabel* l : {name_, peer_, kinds_, status_}) {
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    col->addWidget(l);
  }
  hr->addLayout(col, 1);
  auto* sideButton = new Tappable(header_);
  sideButton->setObjectName("SidePageButton");
  sideButton->setFixedSize(28, 28);
  noFocus(sideButton);
  auto* sideIcon = new QLabel(sideButton);
  sideIcon->setObjectName("icon");
  sideIcon->setGeometry(2, 2, 24, 24);
  QPointer<ConnectionCard> self(this);
  // Whether this opens the file log or the chat depends on the client's type at the moment of the
  // tap. The action captures the models and the key but not the card, because it may run after the
  // click check when the card has gone.
  sideButton->onTap = [self] {
    if (!self) return;
    Client* c = self->server_.clientById(self->connId_);
    if (!c) return;
    const bool file = c->type() == ClientType::file;
    const MessageKey key(c->peerId, c->id);
    ChatModel* model = &self->chat_;
    DebugLog* log = &self->ctx_.log();
    detach(checkClickTime(self->ctx_, self->connId_, [model, file, key, log] {
             if (file) detach(model->toggleCMFilePage(), log, "toggleCMFilePage");
             else detach(model->toggleCMChatPage(key), log, "toggleCMChatPage");
           }),
           log, "checkClickTime");
  };
  hr->addWidget(sideButton, 0, Qt::AlignTop);
  sideButton_ = sideButton;
  column_->addWidget(header_);
  column_->addStretch(1);

  // Adds a second only while the client is admitted and connected. Waiting for admission is not
  // counted, and after a disconnect the last duration stays in the header.
  ticker_ = periodic(ctx.timers(), 1000, [self] {
    if (!self) return;
    Client* c = self->server_.clientById(self->connId_);
    if (c && c->authorized && !c->disconnected) {
      ++self->connectionTime_;
      self->refreshHeader();
    }
  });
  // Once the header is drawn, a new client becomes the current chat and title.
  firstFrame_ = singleShot(ctx.timers(), 0, [self] {
    if (!self) return;
    // The manager's destructor clears this callback, so it can be empty by the time the timer
    // fires.
    if (auto& selected = self->page_.tabController().onTabSelected) selected(QString::number(self->connId_));
  });
  server_.listen(this, [this] { rebuild(); });
  rebuild();
}

// Brings the header up to date from the client record; the ticker calls it every second for a
// connected client. The avatar is therefore rebuilt only when needed, while the texts are simply
// set again.
void ConnectionCard::refreshHeader() {
  Client* c = server_.clientById(connId_);
  if (!c) return;
  const QString name = QString::fromStdString(c->name);
  const QString avatar = QString::fromStdString(c->avatar);
  // Admission counts as a change as well, because it alters which pictures are allowed. A web
  // picture gives way to the initial at first and is built on the rebuild that follows the
  // admission.
  if (!avatarSlot_ || avatarShown_ != avatar || avatarAuthorized_ != c->authorized) {
    avatarShown_ = avatar;
    avatarAuthorized_ = c->authorized;
    auto* l = avatarHolder_->layout();
    while (QLayoutItem* item = l->takeAt(0)) {
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    // The initial stands in when there is no avatar, when it is not allowed yet, or when no
    // picture could be built. If a picture was built without taking the fallback as a child,
    // nobody owns the fallback, so it is deleted.
    QWidget* fallback = initialAvatar(name, 70, nullptr);
    QWidget* picture = nullptr;
    if (avatar.isEmpty()) picture = nullptr;
    else if (c->authorized) picture = buildAvatarWidget(ctx_, avatar, 70, 6.0, fallback);
    else if (inlineAvatarAllowed(avatar)) picture = buildAvatarWidget(avatar, 70, 6.0, fallback);
    if (!picture) picture = fallback;
    else if (fallback->parent() == nullptr) fallback->deleteLater();
    picture->setParent(avatarHolder_);
    l->addWidget(picture);
    // avatarSlot_ must not be null once an avatar has been built, or each refresh would build it
    // again. For a picture that is not a QLabel, name_ serves as the mark.
    avatarSlot_ = qobject_cast<QLabel*>(picture) ? qobject_cast<QLabel*>(picture) : name_;
  }
  // The cast holds because the constructor creates name_ as an ElideLabel; setting the text
  // directly would bypass the cutting.
  static_cast<ElideLabel*>(name_)->setFullText(name);
  peer_->setText("(" + QString::fromStdString(c->peerId) + ")");
  QStringList kinds;
  if (c->type() == ClientType::terminal) kinds << txt(ctx_, "Terminal");
  if (c->type() == ClientType::file) kinds << txt(ctx_, "Transfer file");
  if (c->type() == ClientType::camera) kinds << txt(ctx_, "View camera");
  if (!c->portForward.empty()) kinds << "Port Forward: " + QString::fromStdString(c->portForward);
  kinds_->setText(kinds.join('\n'));
  kinds_->setVisible(!kinds.isEmpty());
  if (c->authorized) {
    status_->setText(txt(ctx_, c->disconnected ? "Disconnected" : "Connected") + " " +
                     formatDurationToTime(std::chrono::seconds(connectionTime_)));
  } else {
    status_->setText(txt(ctx_, "Request access to your device") + "...");
  }
  const ClientType t = c->type();
  // A terminal client gets no side page button, and neither does any client before it is admitted.
  const bool side = c->authorized && (t == ClientType::remote || t == ClientType::file || t == ClientType::camera);
  sideButton_->setVisible(side);
  if (auto* icon = sideButton_->findChild<QLabel*>("icon"))
    icon->setPixmap(materialPixmap(t == ClientType::file ? 0xE2C7 : 0xE0B7, 24, Qt::white));
}

// Replaces the permission board and the button panel when something they show has changed. Both
// read the client once in their constructors, so building them anew is how they get new values.
void ConnectionCard::rebuild() {
  Client* c = server_.clientById(connId_);
  if (!c) return;
  // The model notifies for every client; a card whose client did not change stays.
  std::string state = c->toJson().dump() + (server_.showElevation() ? "E" : "-") + server_.approveMode().toStdString();
  if (state == shownState_ && panel_) return;
  // The text joins the client's record with the elevation flag and the approve mode, which the
  // panel also depends on. A further value that the board or the panel comes to use must be added
  // to it, or its change would not redraw the card.
  shownState_ = std::move(state);
  refreshHeader();
  // The old widgets are deleted later because the notification may come from a tap on one of them.
  // Hiding and removing them at once keeps them from taking up space beside their successors.
  for (QWidget** w : {&board_, &panel_}) {
    if (*w) {
      column_->removeWidget(*w);
      (*w)->hide();
      (*w)->deleteLater();
      *w = nullptr;
    }
  }
  const ClientType t = c->type();
  const bool withBoard = !c->disconnected && (t == ClientType::remote || t == ClientType::camera);
  if (withBoard) {
    board_ = new PrivilegeBoard(ctx_, server_, connId_, this);
    // Position 1 lies between the header at 0 and the stretch, which pushes the panel to the
    // bottom edge.
    column_->insertWidget(1, board_);
  }
  panel_ = new CmControlPanel(ctx_, page_, server_, connId_, this);
  column_->addWidget(panel_, 0, Qt::AlignBottom);
}

// ---- PrivilegeBoard ----

PrivilegeBoard::PrivilegeBoard(InstanceContext& ctx, ServerModel& server, int32_t connId, QWidget* parent)
    : QWidget(parent), ctx_(ctx), server_(server), connId_(connId) {
  // Lays out the tiles that apply to the client's type, with the state each permission has now. If
  // the client has already left, just the title remains.
  setObjectName("PrivilegeBoard");
  setFixedHeight(160);
  setAutoFillBackground(true);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(8, 6, 8, 6);
  auto* title = plainLabel(txt(ctx, "Permissions"), this);
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  l->addWidget(title);
  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  l->addLayout(grid);
  l->addStretch(1);
  Client* c = server.clientById(connId);
  if (!c) return;
  // Any value other than "N" allows changes, an unset option included. Without permission to
  // change, the tiles show their state but get no tap handler.
  changeable_ = ctx.bind().mainGetBuildinOption("enable-perm-change-in-accept-window") != "N";
  std::vector<const Permission*> shown;
  for (const Permission& p : permissions()) {
    const std::string name = p.name;
    // A camera client has just audio and recording. For other types the privacy mode tile is left
    // out when the list of supported implementations is the empty JSON array, as there would be
    // nothing to switch on.
    if (c->type() == ClientType::camera) {
      if (name == "audio" || name == "recording") shown.push_back(&p);
    } else if (name != "privacy_mode" || ctx.bind().mainSupportedPrivacyModeImpls() != "[]") {
      shown.push_back(&p);
    }
  }
  int i = 0;
  for (const Permission* p : shown) {
    const bool on = (*c).*(p->field);
    auto* tile = new PermissionTile(p->glyph, on, changeable_, this);
    tile->setObjectName(QString("tile:") + p->name);
    tile->setToolTip(txt(ctx, p->label) + ": " + (on ? "ON" : "OFF"));
    if (changeable_) {
      InstanceContext* cx = &ctx;
      ServerModel* sm = &server;
      const int32_t id = connId;
      // Copied so that the handler does not depend on the loop variable. Its strings are literals
      // and outlive any use.
      const Permission perm = *p;
      tile->onTap = [cx, sm, id, perm] {
        DebugLog* log = &cx->log();
        detach(checkClickTime(*cx, id, [cx, sm, id, perm, log] {
                 Client* now = sm->clientById(id);
                 if (!now) return;
                 // The new value comes from the record as it is after the click check, not from
                 // the drawn tile, which may be older.
                 const bool next = !((*now).*(perm.field));
                 QPointer<ServerModel> alive(sm);
                 spawn([cx, alive, id, perm, next]() -> QCoro::Task<> {
                   // The tile changes only once the core has switched the permission; a
                   // refusal leaves it as it was. The record is then read again.
                   std::optional<std::string> failure;
                   try {
                     auto call = cx->bind().cmSwitchPermission(id, perm.name, next);
                     co_await std::move(call);
                   } catch (const Cancelled&) {
                     // A cancelled call is no refusal by the core. It is passed on, so neither the
                     // message nor the second reading of the record follows.
                     throw;
                   } catch (const std::exception& e) {
                     // The text is only stored here; it is used after the check below that the
                     // model still exists.
                     failure = e.what();
                   }
                   if (!alive) co_return;
                   if (failure) {
                     cx->log().print(QString("cm_switch_permission ") + perm.name + ": " +
                                     QString::fromStdString(*failure));
                     showToast(*cx, txt(*cx, "Failed") + ": " + txt(*cx, perm.label), {0, 0.8}, QColor::fromRgba(kRed));
                   } else if (Client* c2 = alive->clientById(id)) {
                     (*c2).*(perm.field) = next;
                     alive->notifyListeners();
                   }
                   // Reached after success and after failure alike, so the view ends up with the
                   // core's own state even if the value set here was not the final one.
                   auto reread = alive->updateClientState();
                   co_await std::move(reread);
                 }, log, "cm_switch_permission");
               }),
               log, "checkClickTime");
      };
    }
    // Four tiles to a row: the sixth tile has index 5 and lands in row 1, column 1.
    grid->addWidget(tile, i / 4, i % 4);
    tiles_.emplace_back(p->name, tile);
    ++i;
  }
}

// ---- CmControlPanel ----

CmControlPanel::CmControlPanel(InstanceContext& ctx, DesktopServerPage& page, ServerModel& server, int32_t connId,
                               QWidget* parent)
    : QWidget(parent), ctx_(ctx), page_(page), server_(server), connId_(connId) {
  // Builds the buttons for one state of the client and does not change afterwards; the card makes
  // a new panel when the state changes. The handlers capture the id and pointers to the context
  // and models by value and not the panel, because they run after the click check, when this panel
  // may have been replaced.
  setObjectName("CmControlPanel");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addStretch(1);
  Client* c = server.clientById(connId);
  if (!c) return;
  // Admission is tested first, so a client that was never admitted keeps the unauthorized face
  // even if its connection has dropped.
  face_ = !c->authorized ? Face::unauthorized : c->disconnected ? Face::disconnected : Face::authorized;
  InstanceContext* cx = &ctx;
  ServerModel* sm = &server;
  DesktopServerPage* pg = &page;
  const int32_t id = connId;
  DebugLog* log = &ctx.log();
  // Wraps an action so that it runs only after checkClickTime has let it through. Every button
  // below that is given an action gets this wrapping from the button helper.
  auto guarded = [cx, id, log](std::function<void()> action) {
    return [cx, id, log, action] { detach(checkClickTime(*cx, id, action), log, "checkClickTime"); };
  };
  // Creates a button and files it under its untranslated label, the key that the button method
  // searches by. A null action leaves onTap empty, so the caller can attach another handler.
  auto button = [&](const char* label, QRgb fill, QColor text, std::optional<QColor> border, char16_t icon,
                    std::function<void()> action) -> PanelButton* {
    auto* b = new PanelButton(txt(ctx, label), QColor::fromRgba(fill), text, border, icon, this);
    b->setObjectName(QString("button:") + label);
    if (action) b->onTap = guarded(std::move(action));
    buttons_.emplace_back(label, b);
    return b;
  };
  auto rowOf = [&](const std::vector<QWidget*>& items) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    for (QWidget* w : items) row->addWidget(w, 1);
    col->addLayout(row);
  };
  auto accept = [sm, id, log] { detach(sm->sendLoginResponse(id, true), log, "sendLoginResponse"); };
  auto elevate = [cx, sm, id, log] {
    // The offer is withdrawn as soon as it is taken, without waiting for the core to finish the
    // elevation.
    sm->setShowElevation(false);
    detachAwait(cx->bind().cmElevatePortable(id), log, "cm_elevate_portable");
  };
  auto minimize = [pg] { pg->effects().minimize(); };
  auto closeConnection = [cx, id, log] { detachAwait(cx->bind().cmCloseConnection(id), log, "cm_close_connection"); };
  // Elevation needs a core that can do it, an offer that has not been used up, and a client of the
  // remote type.
  const bool canElevate = ctx.bind().cmCanElevate() && server.showElevation() && c->type() == ClientType::remote;
  const QColor white = Qt::white;
  const QColor textColor = palette().color(QPalette::WindowText);

  if (face_ == Face::unauthorized) {
    const bool offerElevation = canElevate && ctx.bind().mainGetBuildinOption("hide-elevate-button-in-accept-window") != "Y";
    // In password mode the user does not admit clients by hand, so both accept buttons are left
    // out and Cancel is the only one.
    const bool offerAccept = server.approveMode() != "password";
    if (offerElevation && offerAccept) {
      // The reply and the elevation are started one after the other, and neither waits for the
      // other's result before the window is minimised.
      auto* b = button("Accept and Elevate", kGreen, white, std::nullopt, 0xE32A, [accept, elevate, minimize] {
        accept();
        elevate();
        minimize();
      });
      b->setToolTip(txt(ctx, "accept_and_elevate_btn_tooltip"));
      rowOf({b});
    }
    std::vector<QWidget*> row;
    if (offerAccept) row.push_back(button("Accept", kAccent, white, std::nullopt, 0, [accept, minimize] {
      accept();
      minimize();
    }));
    row.push_back(button("Cancel", 0x00000000, textColor, QColor(Qt::gray), 0, closeConnection));
    rowOf(row);
  } else if (face_ == Face::authorized) {
    // These tests are independent of each other, so one client can show several rows at once, each
    // added above Disconnect.
    if (c->inVoiceCall) {
      auto* input = button("Audio input", kAccent, white, std::nullopt, 0xE0B0, nullptr);
      QPointer<CmControlPanel> self(this);
      // Uses the press and not the tap because only onTapDown carries the global position at which
      // the menu opens. The menu belongs to the panel, so self is checked once the click check is
      // over.
      input->onTapDown = [cx, id, log, self](QPoint at) {
        detach(checkClickTime(*cx, id, [self, at, log] {
                 if (self) detach(self->audioMenu(at), log, "audio input menu");
               }),
               log, "checkClickTime");
      };
      auto* stop = button("Stop voice call", kRed, white, std::nullopt, 0xE0B1, [cx, id, log] {
        detachAwait(cx->bind().cmCloseVoiceCall(id), log, "cm_close_voice_call");
      });
      rowOf({input, stop});
    }
    if (c->incomingVoiceCall) {
      auto* yes = button("Accept", kAccent, white, std::nullopt, 0xE0B0, [cx, id, log] {
        detachAwait(cx->bind().cmHandleIncomingVoiceCall(id, true), log, "cm_handle_incoming_voice_call");
      });
      auto* no = button("Dismiss", kRed, white, std::nullopt, 0xE0E1, [cx, id, log] {
        detachAwait(cx->bind().cmHandleIncomingVoiceCall(id, false), log, "cm_handle_incoming_voice_call");
      });
      rowOf({yes, no});
    }
    if (c->fromSwitch) {
      rowOf({button("Switch Sides", kPurple, white, std::nullopt, 0xE15E, [cx, id, log] {
        detachAwait(cx->bind().cmSwitchBack(id), log, "cm_switch_back");
      })});
    }
    if (canElevate) {
      rowOf({button("Elevate", kAccent, white, std::nullopt, 0xE32A, [elevate, minimize] {
        elevate();
        minimize();
      })});
    }
    rowOf({button("Disconnect", kLightRed, white, std::nullopt, 0xE16F, closeConnection)});
  } else {
    rowOf({button("Close", kAccent, white, std::nullopt, 0, [cx, pg, id, log] {
      QPointer<DesktopServerPage> window(pg);
      spawn([cx, window, id]() -> QCoro::Task<> {
        // The record is removed before the clients are counted, so the count no longer includes
        // this one. When it was the last, the count is 0 and the window closes; otherwise the
        // window stays for the others.
        auto remove = cx->bind().cmRemoveDisconnectedConnection(id);
        co_await std::move(remove);
        auto count = cx->bind().cmGetClientsLength();
        const uint64_t left = co_await std::move(count);
        if (left == 0 && window) window->closeWindow();
      }, log, "cm_remove_disconnected_connection");
    })});
  }
}

// Looks a button up by its untranslated label. It returns null if the panel's present face has no
// such button.
QWidget* CmControlPanel::button(const QString& label) const {
  for (auto& [l, w] : buttons_)
    if (l == label) return w;
  return nullptr;
}

// Opens a menu of the audio inputs at the given point, with the current one checked. Reading the
// devices takes an await, during which the card may have replaced this panel, so the panel is
// checked before a menu is made its child.
QCoro::Task<> CmControlPanel::audioMenu(QPoint globalPos) {
  QPointer<CmControlPanel> self(this);
  InstanceContext* cx = &ctx_;
  auto info = audio_input::getDevicesInfo(*cx, true, true);
  AudioDevicesInfo devices = co_await std::move(info);
  if (!self) co_return;
  if (devices.devices.isEmpty()) {
    std::shared_ptr<FFI> ffi = cx->globalFFI();
    // Without a global session the message box is opened with a null id.
    msgBox(ffi ? ffi->sessionId() : QUuid(), "custom-nocancel-info", "Prompt", "no_audio_input_device_tip", QString(),
           dialogManagerOf(*cx));
    co_return;
  }
  auto* menu = new QMenu(this);
  menu->setObjectName("AudioInputMenu");
  // popup returns at once and leaves the menu open, so nothing here could delete it afterwards; it
  // deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // An action group is exclusive by default, so checking one device unchecks the others.
  auto* group = new QActionGroup(menu);
  for (const QString& name : devices.devices) {
    // Only the shown text is cut to 240 pixels. The handler captures the full name, which is what
    // setDevice needs to find the device.
    QAction* a = menu->addAction(QFontMetrics(menu->font()).elidedText(name, Qt::ElideRight, 240));
    a->setCheckable(true);
    a->setChecked(name == devices.current);
    group->addAction(a);
    QObject::connect(a, &QAction::triggered, menu, [cx, name] {
      detach(audio_input::setDevice(*cx, name, true, true), &cx->log(), "audio input");
    });
  }
  menu->popup(globalPos);
}

// ---- FileTransferLogPage ----

FileTransferLogPage::FileTransferLogPage(InstanceContext& ctx, CmFileModel& files, QWidget* parent)
    : QWidget(parent), ctx_(ctx), files_(files) {
  // Builds a placeholder and a scrolling list in the same layout, of which rebuild shows one at a
  // time. The page listens to the file model itself, so progress reaches it without the manager.
  setObjectName("FileTransferLogPage");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  empty_ = new QWidget(this);
  empty_->setObjectName("NoTransfers");
  auto* el = new QVBoxLayout(empty_);
  const QColor tint = TabbarTheme::of(this).activeLabelColor;
  auto* picture = new QLabel(empty_);
  picture->setPixmap(materialPixmap(0xE8D4, 48, tint));
  picture->setAlignment(Qt::AlignCenter);
  el->addStretch(1);
  el->addWidget(picture);
  auto* text = plainLabel(txt(ctx, "No transfers in progress"), empty_);
  text->setObjectName("text");
  text->setAlignment(Qt::AlignCenter);
  text->setFont(scaledFont(text->font(), 1.2));
  el->addWidget(text);
  el->addStretch(1);
  l->addWidget(empty_);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("TransferLogList");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  noFocus(scroll);
  auto* content = new QWidget;
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(4);
  // This stretch stays the last item and keeps the rows at the top; rebuild inserts each row in
  // front of it.
  list_->addStretch(1);
  scroll->setWidget(content);
  l->addWidget(scroll);
  scroll_ = scroll;
  files_.listen(this, [this] { rebuild(); });
  rebuild();
}

// Drops all rows and makes them anew from the log of the client currently shown, in the log's
// order. No log and a log without rows are treated alike: the placeholder appears.
void FileTransferLogPage::rebuild() {
  for (QWidget* w : rows_) {
    list_->removeWidget(w);
    w->hide();
    w->deleteLater();
  }
  rows_.clear();
  // The shared pointer keeps the log alive while the rows are being built from it.
  std::shared_ptr<CmFileLogList> log = files_.shownLog();
  const bool empty = !log || log->rows.empty();
  empty_->setVisible(empty);
  scroll_->setVisible(!empty);
  if (empty) return;
  const QColor tint = TabbarTheme::of(this).activeLabelColor;
  auto tr2 = [this](const QString& s) { return ctx_.translator().translate(s); };
  for (const CmFileLog& e : log->rows) {
    auto* row = new QFrame;
    row->setObjectName("TransferLogRow");
    row->setFrameShape(QFrame::StyledPanel);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 6, 6, 6);
    auto* box = new QWidget(row);
    box->setObjectName("action");
    box->setFixedWidth(64);
    auto* bl = new QVBoxLayout(box);
    bl->setContentsMargins(0, 0, 0, 0);
    // The two transfer directions share a glyph, which is turned by 180 degrees for localToRemote.
    // An action of none leaves the glyph at 0 and the box empty, but the box keeps its 64 pixels
    // so that the paths of all rows line up.
    char16_t glyph = 0;
    const char* label = nullptr;
    int turn = 0;
    switch (e.action) {
      case CmFileAction::none: break;
      case CmFileAction::remoteToLocal: glyph = 0xE5D8, label = "Send"; break;
      case CmFileAction::localToRemote: glyph = 0xE5D8, label = "Receive", turn = 180; break;
      case CmFileAction::remove: glyph = 0xE872, label = "Delete"; break;
      case CmFileAction::createDir: glyph = 0xE2CC, label = "Create Folder"; break;
      case CmFileAction::rename: glyph = 0xE8D4, label = "Rename"; break;
    }
    if (glyph) {
      auto* pic = new QLabel(box);
      QPixmap pm = materialPixmap(glyph, 24, tint);
      if (turn) pm = pm.transformed(QTransform().rotate(turn));
      pic->setPixmap(pm);
      pic->setAlignment(Qt::AlignCenter);
      bl->addWidget(pic);
      auto* t = plainLabel(tr2(label), box);
      t->setObjectName("actionLabel");
      t->setAlignment(Qt::AlignCenter);
      bl->addWidget(t);
    }
    h->addWidget(box);
    auto* col = new QVBoxLayout;
    auto* path = plainLabel(QString::fromStdString(e.fileName), row);
    path->setObjectName("path");
    path->setWordWrap(true);
    col->addWidget(path);
    // Adds a small grey line under the path at the moment it is called, so the order of the calls
    // below is the order on screen.
    auto small = [&](const QString& text, const char* name) {
      auto* s = plainLabel(text, row);
      s->setObjectName(name);
      QFont f = s->font();
      f.setPixelSize(11);
      s->setFont(f);
      s->setStyleSheet("color: grey");
      col->addWidget(s);
    };
    // Speed and bar belong to a running job of known size, the state text to a transfer that is
    // not running. A deletion, a new folder or a rename therefore shows no state text.
    const bool inProgress = e.state == file_model::JobState::inProgress;
    if (e.totalSize > 0) small(tr2("Total") + " " + readableFileSize(static_cast<double>(e.totalSize)), "total");
    if (e.totalSize > 0 && inProgress) small(tr2("Speed") + " " + readableFileSize(e.speed) + "/s", "speed");
    const bool transfer = e.action == CmFileAction::remoteToLocal || e.action == CmFileAction::localToRemote;
    if (transfer && !inProgress) small(e.display(tr2), "state");
    if (e.totalSize > 0 && inProgress) {
      auto* bar = new QProgressBar(row);
      bar->setObjectName("progress");
      // A thousand steps let the bar move more finely than whole percents. A job at 333 of 1000
      // bytes sets the bar to 333 and the text to 33%.
      bar->setRange(0, 1000);
      // The test for a total above 0 also protects this division.
      const double fraction = static_cast<double>(e.finishedSize) / static_cast<double>(e.totalSize);
      bar->setValue(static_cast<int>(fraction * 1000));
      bar->setFormat(QString::number(qRound(fraction * 100)) + "%");
      bar->setTextVisible(true);
      noFocus(bar);
      col->addWidget(bar);
    }
    h->addLayout(col, 1);
    // The index before the stretch: with the stretch alone the count is 1 and the row goes to 0;
    // with two rows in place the count is 3 and it goes to 2.
    list_->insertWidget(list_->count() - 1, row);
    rows_.push_back(row);
  }
}

}  // namespace korvane
