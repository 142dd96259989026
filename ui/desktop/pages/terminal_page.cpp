/*
 * Shows one terminal of a peer in a tab, on a session shared with the peer's other terminal tabs.
 * The constructor takes the session, builds a model on it, registers the model and puts a view on
 * the model's terminal; the destructor undoes this in reverse. The model reports its grid size
 * back to the page, which then allows focus and centres the rows. Work that depends on a settled
 * layout or tab state is put off with zero timers to the next pass of the event loop.
 */
#include "desktop/pages/terminal_page.hpp"

#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "desktop/pages/terminal_connection_manager.hpp"
#include "desktop/widgets/terminal_view/terminal_view.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/app_shell.hpp"
#include "main/window_hub.hpp"
#include "main/tab_controller.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"
#include "models/terminal_model/terminal_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "[TerminalPage] ";

}  // namespace

// Splits the height left over by whole rows evenly above and below the grid. A height of 100 with
// cells of 18 fits 5 rows, leaves 10 and gives 5 at the top and bottom. If the height or cell size
// is missing, not finite or not positive, or not even one row fits, the fixed margins are used.
QMarginsF terminalPagePadding(double availableHeight, std::optional<double> cellHeight) {
  const QMarginsF fallback(5, 2, 5, 2);
  if (!std::isfinite(availableHeight) || availableHeight <= 0 || !cellHeight || !std::isfinite(*cellHeight) ||
      *cellHeight <= 0)
    return fallback;
  const double rows = std::floor(availableHeight / *cellHeight);
  const double rest = availableHeight - rows * *cellHeight;
  if (rows <= 0 || !std::isfinite(rest) || rest < 0) return fallback;
  return QMarginsF(5, rest / 2, 5, rest / 2);
}

TerminalPage::TerminalPage(InstanceContext& ctx, TerminalPageArgs args, QWidget* parent)
    : QWidget(parent), ctx_(ctx), args_(std::move(args)) {
  // The page's identity is its tab key.
  setObjectName("TerminalPage:" + args_.tabKey);
  const std::string peer = args_.peerId.toStdString();
  ffi_ = TerminalConnectionManager::getConnection(ctx, peer, args_.password, args_.isSharedPassword, args_.forceRelay,
                                                  args_.connToken, args_.admin);

  TerminalModelEnv env;
  env.calls = TerminalCalls::of(ctx.bind());
  env.timers = &ctx.timers();
  env.log = &ctx.log();
  // The model built from env is registered with this same session below, so a strong pointer here
  // could tie the two into a cycle that never frees either.
  std::weak_ptr<FFI> weakFfi = ffi_;
  env.isRegistered = [weakFfi](int32_t id) {
    auto f = weakFfi.lock();
    return f && f->terminalModels().count(id) != 0;
  };
  InstanceContext* c = &ctx;
  // Calls a method on the window this page lives in, so its id is given both as target and as
  // sender. Without a window id the call is dropped.
  env.callOwnWindow = [c](const std::string& method, const std::string& arg) {
    if (!c->kWindowId) return;
    // The coroutine takes its values as parameters because those are copied into its frame.
    // Captures belong to the lambda object, which is gone once this statement ends, while the call
    // may still be waiting.
    detach(
        [](InstanceContext* cx, int id, QString m, std::string a) -> QCoro::Task<> {
          auto call = shellOf(*cx).hub().invokeMethod(id, id, m, Json(a));
          co_await call;
        }(c, *c->kWindowId, QString::fromStdString(method), arg),
        &c->log(), "calling the terminal window");
  };
  OverlayDialogManager* dialogs = args_.dialogs;
  env.dismissDialogs = [dialogs] {
    if (dialogs) dialogs->dismissAll();
  };
  QPointer<TerminalPage> self(this);
  // A zero timer runs when control is back in the event loop. With the page as its context object,
  // the function is dropped if the page is deleted first.
  env.afterNextFrame = [self](std::function<void()> fn) {
    if (!self) return;
    QTimer::singleShot(0, self.data(), std::move(fn));
  };
  // Read anew at each request, so a changed setting applies to terminals that are already open.
  env.clipboardOption = [c] {
    return QString::fromStdString(c->bind().mainGetLocalOption(kTerminalClipboardWriteOption));
  };
  model_ = std::make_shared<TerminalModel>(*ffi_, args_.terminalId, std::move(env));
  model_->onClipboardWriteBlocked = args_.onClipboardWriteBlocked;
  model_->onClipboardWritten = args_.onClipboardWritten;
  ctx.log().print(QString(kPrefix) + "Terminal model created for terminal " + QString::number(args_.terminalId));
  model_->onResized = [this](int cols, int rows, int w, int h) { onResized(cols, rows, w, h); };
  ffi_->registerTerminalModel(args_.terminalId, model_);
  model_->onTerminalClosed = [this] { onTerminalClosed(); };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  view_ = new TerminalView(model_->terminal(), model_->terminalController(), ctx.timers(), this);
  view_->setObjectName("TerminalView");
  // Unable to take the focus until the grid has a size.
  view_->setFocusPolicy(Qt::NoFocus);
  view_->onSecondaryTap = [this] { secondaryTap(); };
  l->addWidget(view_);
  // No cell height is known yet, so this sets the fallback margins until the first resize report.
  applyPadding();

  if (args_.tabController) {
    // The listener hears of all tab changes in the window, so it acts only when this page is the
    // selected and visible one. It is removed in the destructor through subscription_.
    subscription_ = args_.tabController->state.addListener([self] {
      if (!self || !self->isSelectedTab() || !self->isVisible()) return;
      self->requestFocusIfSelected();
    });
  }
  QTimer::singleShot(0, this, [this] { afterFirstFrame(); });
}

// Teardown follows the dependencies: first the listener and the view, then the model, and the
// session last. Releasing comes at the end because it may close the session, and by then the model
// is unregistered and the page's own pointer dropped.
TerminalPage::~TerminalPage() {
  *alive_ = false;
  Notifier::removeListener(subscription_);
  if (view_) {
    delete view_;  // it lets go of the model's terminal first
    view_ = nullptr;
  }
  if (ffi_) ffi_->unregisterTerminalModel(args_.terminalId);
  if (model_) model_->dispose();
  model_.reset();
  ffi_.reset();
  TerminalConnectionManager::releaseConnection(ctx_, args_.peerId.toStdString());
}

bool TerminalPage::canTakeFocus() const { return view_ && view_->focusPolicy() != Qt::NoFocus; }

// The index is checked at both ends because there may be no selection, or one that does not fit
// the current list. Without a tab controller the page never counts as selected, so it does not
// take focus by itself.
bool TerminalPage::isSelectedTab() const {
  if (!args_.tabController) return false;
  const DesktopTabState& s = args_.tabController->value();
  return s.selected >= 0 && s.selected < int(s.tabs.size()) && s.tabs[std::size_t(s.selected)].key == args_.tabKey;
}

void TerminalPage::afterFirstFrame() {
  if (args_.tabController && args_.tabController->onTabSelected) args_.tabController->onTabSelected(args_.peerId);
  const std::string peer = args_.peerId.toStdString();
  // A count above 1 means another tab already held the session when this one joined, so its peer
  // information may have come and gone. This terminal is therefore opened directly; a first tab
  // has it opened when that information arrives.
  if (TerminalConnectionManager::hasConnection(ctx_, peer) && TerminalConnectionManager::getTerminalCount(ctx_, peer) > 1) {
    detach(model_->openTerminal(), &ctx_.log(), "opening the terminal");
    return;
  }
  // Peer information that came before this frame has opened the terminal already.
  if (ffi_ && !ffi_->ffiModel().cachedPeerData.peerInfo.empty()) return;
  if (!args_.dialogs) return;
  InstanceContext* c = &ctx_;
  // Cancel ends the whole window (closeConnection finds the window's own close).
  args_.dialogs->showLoading("Connecting...", [c] { closeConnection(*c); });
}

// Called by the model with the grid in cells and the cell size in pixels. The first non-empty grid
// makes the view focusable, and that happens once, since canTakeFocus() is true from then on.
void TerminalPage::onResized(int cols, int rows, int, int cellHeight) {
  cellHeight_ = cellHeight;
  if (!canTakeFocus() && cols > 0 && rows > 0) {
    view_->setFocusPolicy(Qt::StrongFocus);
    requestFocusIfSelected();
  }
  QPointer<TerminalPage> self(this);
  // Put off so that the view does not get new padding while it is still reporting its size.
  QTimer::singleShot(0, this, [self] {
    if (self) self->applyPadding();
  });
}

void TerminalPage::onTerminalClosed() {
  // The core closed it: the tab goes without the closing dialog or the keep-or-close step.
  if (args_.tabController) args_.tabController->closeBy(args_.tabKey);
}

// The conditions are tested now and again when the timer fires, because the user may switch tabs
// or hide the page in between. A view that already has the focus is left alone.
void TerminalPage::requestFocusIfSelected() {
  if (!isVisible() || !canTakeFocus()) return;
  QPointer<TerminalPage> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self || !self->isVisible() || !self->canTakeFocus() || self->view_->hasFocus() || !self->isSelectedTab())
      return;
    self->view_->setFocus(Qt::OtherFocusReason);
  });
}

// Covers a tab that was selected while the page was still hidden, a case the tab listener skips.
void TerminalPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (isSelectedTab()) requestFocusIfSelected();
}

void TerminalPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  applyPadding();
}

void TerminalPage::applyPadding() {
  if (!view_) return;
  std::optional<double> cell;
  if (cellHeight_) cell = *cellHeight_;
  const QMarginsF m = terminalPagePadding(height(), cell);
  // The view takes a single horizontal and vertical value, which suffices because the margins are
  // equal on opposite sides.
  view_->setPadding(QPointF(m.left(), m.top()));
}

// One gesture both copies and pastes: with a selection it copies the text and clears the
// selection, otherwise it pastes the clipboard. After a failed copy, which is only logged, or an
// empty selected text, the selection is still cleared, so the next tap pastes.
void TerminalPage::secondaryTap() {
  TerminalController& controller = model_->terminalController();
  if (controller.selection()) {
    const QString text = view_->selectedText();
    if (!text.isEmpty()) {
      QString error;
      if (!TerminalClipboard::system().setText(text, &error))
        ctx_.log().print(QString(kPrefix) + "Copying the selection failed: " + error);
    }
    controller.clearSelection();
    view_->scheduleRepaint();
    return;
  }
  const QString text = TerminalClipboard::system().text();
  if (!text.isEmpty()) model_->terminal().paste(text);
}

}  // namespace korvane
