/*
 * Holds the file-transfer tabs of one window and keeps tabs, pages and window in step. A request
 * enters through the constructor or the new_file_transfer method, and addTab turns it into a page
 * and a tab of the shared controller. Closing runs the other way: closeTab lets the audit dialog
 * cancel, then removes the tab; the state listener drops the page, and onRemoveId closes the
 * window once no tab is left. Work that can outlast the page checks a weak copy of alive_ before
 * touching it.
 */
#include "desktop/pages/file_manager_tab_page.hpp"

#include <QVBoxLayout>

#include "common/json_fields.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "desktop/pages/file_manager_page.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/window_hub.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

}  // namespace

FileManagerTabPage::FileManagerTabPage(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), ctx_(ctx), params_(std::move(params)) {
  setObjectName("FileManagerTabPage");
  // An integer windowId in the request wins over the instance's own window id; with neither,
  // windowId_ stays 0.
  if (auto it = params_.find("windowId"); it != params_.end() && it->is_number_integer()) windowId_ = it->get<int>();
  else if (ctx.kWindowId) windowId_ = *ctx.kWindowId;
  controller_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::fileTransfer);
  ctx.registry().put<DesktopTabController>(controller_);
  registerCloseConfirmQuestion(ctx);
  std::weak_ptr<bool> alive = alive_;
  InstanceContext* c = &ctx;
  const int id = windowId_;
  // Captures the context and the id instead of the page, and sets the title only while the hub
  // still lists the window as open.
  controller_->onTabSelected = [c, id](const QString& key) {
    WindowHub& hub = shellOf(*c).hub();
    if (hub.isOpen(id)) hub.setTitle(id, getWindowNameWithId(*c, key));
  };
  controller_->onTabRemoved = [this, alive](int, const QString&) {
    if (!alive.expired()) onRemoveId();
  };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions o;
  o.labelGetter = true;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  o.tail = makeAddButton(ctx);
  o.onWindowCloseButton = [this, alive]() -> QCoro::Task<bool> {
    if (alive.expired()) co_return true;
    auto closing = handleWindowCloseButton();
    co_return co_await closing;
  };
  tab_ = new DesktopTab(ctx, *controller_, std::move(o), this);
  l->addWidget(tab_);
  // A page goes when its tab goes, however the tab was closed.
  controller_->state.listen(this, [this] { dropUnusedPages(); });
  addTab(params_);

  restoreTabWindowPositionLater(this, ctx, WindowType::FileTransfer, id);
}

FileManagerTabPage::~FileManagerTabPage() {
  *alive_ = false;
  // The controller is shared with the registry and can outlive this page, so the callbacks are
  // taken off before the teardown starts.
  controller_->onTabRemoved = nullptr;
  controller_->onTabSelected = nullptr;
  // The bar goes while the controller it observes is still there, then the pages.
  delete tab_;
  tab_ = nullptr;
  // A QPointer is null once its page has been deleted elsewhere, and deleting null does nothing.
  for (auto& p : pages_) delete p.data();
}

FileManagerPage* FileManagerTabPage::page(const QString& peerId) const {
  return qobject_cast<FileManagerPage*>(controller_->widget(peerId));
}

void FileManagerTabPage::addTab(const Json& r) {
  auto peer = textOf(r, "id");
  if (!peer) return;
  const QString id = QString::fromStdString(*peer);
  // For a peer that already has a tab, the password and flags of the new request are not used.
  if (controller_->indexOf(id) >= 0) {
    controller_->jumpToByKey(id);
    return;
  }
  FileManagerPageArgs a;
  a.id = id;
  a.password = textOf(r, "password");
  a.isSharedPassword = flagOf(r, "isSharedPassword");
  a.forceRelay = flagOf(r, "forceRelay");
  a.connToken = textOf(r, "connToken");
  a.tabController = controller_.get();
  auto* page = new FileManagerPage(ctx_, std::move(a), this);
  // Qt shows a child together with its parent unless the child was hidden explicitly, so the page
  // stays hidden until its tab is shown.
  page->hide();
  TabInfo t;
  t.key = id;
  t.label = id;
  t.activeIcon = QString(QChar(0xE173));
  t.inactiveIcon = QString(QChar(0xE14D));
  t.page = page;
  pages_.push_back(page);
  std::weak_ptr<bool> alive = alive_;
  t.closeAction = [this, alive, id] {
    if (!alive.expired()) detach(closeTab(id), &ctx_.log(), "closing a tab");
  };
  controller_->add(std::move(t));
}

// The peer id is taken by value because the coroutine goes on after its caller has returned.
QCoro::Task<> FileManagerTabPage::closeTab(QString peerId) {
  std::weak_ptr<bool> alive = alive_;
  auto check = desktopTryShowTabAuditDialogCloseCancelled(ctx_, peerId, *controller_);
  const bool cancelled = co_await check;
  if (alive.expired() || cancelled) co_return;
  controller_->closeBy(peerId);
}

void FileManagerTabPage::dropUnusedPages() { dropUnusedTabPages(pages_, controller_->value()); }

void FileManagerTabPage::onRemoveId() {
  if (controller_->length() > 0) return;
  WindowHub& hub = shellOf(ctx_).hub();
  const int id = windowId_;
  // Queued, because this runs inside the controller's removal callback, and closing the window
  // there could destroy the page in the middle of the call. The lambda therefore captures no page
  // and asks again whether the window is open.
  QMetaObject::invokeMethod(
      &hub,
      [&hub, id] {
        if (hub.isOpen(id)) hub.close(id);
      },
      Qt::QueuedConnection);
}

QCoro::Task<bool> FileManagerTabPage::handleWindowCloseButton() {
  auto closing = closeSessionWindowByButton(ctx_, *controller_, alive_);
  const bool closed = co_await closing;
  co_return closed;
}

QCoro::Task<Json> FileManagerTabPage::handle(QString method, Json arg, int from) {
  ctx_.log().print("[FileTransfer] call " + method + " from window " + QString::number(from) + " to " +
                   QString::number(windowId_));
  if (method == "new_file_transfer") {
    std::weak_ptr<bool> alive = alive_;
    auto top = windowOnTop(ctx_, windowId_);
    co_await top;
    if (alive.expired()) co_return Json();
    if (arg.is_string()) {
      // With exceptions turned off, malformed text parses to a discarded value; that is no object,
      // so the request is ignored.
      Json r = Json::parse(arg.get<std::string>(), nullptr, false);
      if (r.is_object()) addTab(r);
    }
  } else if (method == "onDestroy") {
    controller_->clear();
  } else if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
  }
  co_return Json();
}

}  // namespace korvane
