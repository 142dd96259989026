/*
 * Builds the root widget of a view-camera window, refreshing the input source before creating the
 * tab page, and returns it with a coroutine handler that passes window method calls on to that
 * page.
 */
#include "desktop/screen/desktop_view_camera_screen.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "desktop/pages/view_camera_tab_page.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

DesktopViewCameraScreen::DesktopViewCameraScreen(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), params_(std::move(params)), globalFFI_(ctx.globalFFI()) {
  setObjectName("DesktopViewCameraScreen");
  // Order matters here: the core initialises its input source before it is read, and both happen
  // before the tab page's constructor runs.
  ctx.bind().mainInitInputSource();
  ctx.stateGlobal().getInputSource(true);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  tabPage_ = new ViewCameraTabPage(ctx, params_, this);
  l->addWidget(tabPage_);
}

DesktopViewCameraScreen::~DesktopViewCameraScreen() = default;

FfiModel* DesktopViewCameraScreen::ffiModel() const { return globalFFI_ ? &globalFFI_->ffiModel() : nullptr; }

SessionView makeViewCameraScreen(InstanceContext& ctx, const Json& params) {
  auto* screen = new DesktopViewCameraScreen(ctx, params);
  SessionView v;
  v.view = screen;
  // Capturing a guarded pointer rather than a raw one lets a call that outlives the page end with
  // null JSON.
  v.handle = [page = QPointer<ViewCameraTabPage>(screen->tabPage())](QString m, Json a, int from) -> QCoro::Task<Json> {
    if (!page) co_return Json();
    co_return co_await page->handle(m, std::move(a), from);
  };
  return v;
}

}  // namespace korvane
