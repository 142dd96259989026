/*
 * Sets up a port-forward window's root widget, which keeps the window arguments and a shared hold
 * on the global session, and routes window methods straight to its PortForwardTabPage.
 */
#include "desktop/screen/desktop_port_forward_screen.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "desktop/pages/port_forward_tab_page.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

DesktopPortForwardScreen::DesktopPortForwardScreen(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), params_(std::move(params)), globalFFI_(ctx.globalFFI()) {
  setObjectName("DesktopPortForwardScreen");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  // The argument was moved into params_ above, so the tab page must be given the member.
  tabPage_ = new PortForwardTabPage(ctx, params_, this);
  l->addWidget(tabPage_);
}

DesktopPortForwardScreen::~DesktopPortForwardScreen() = default;

FfiModel* DesktopPortForwardScreen::ffiModel() const { return globalFFI_ ? &globalFFI_->ffiModel() : nullptr; }

SessionView makePortForwardScreen(InstanceContext& ctx, const Json& params) {
  auto* screen = new DesktopPortForwardScreen(ctx, params);
  SessionView v;
  v.view = screen;
  // Watches the tab page rather than the screen; once the page is gone, a call answers null.
  v.handle = [page = QPointer<PortForwardTabPage>(screen->tabPage())](QString m, Json a, int from) -> QCoro::Task<Json> {
    if (!page) co_return Json();
    co_return co_await page->handle(m, std::move(a), from);
  };
  return v;
}

}  // namespace korvane
