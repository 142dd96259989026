/*
 * Builds the root widget of a terminal window, with one tab page filling it, and pairs that widget
 * with a coroutine handler that forwards window method calls to the page.
 */
#include "desktop/screen/desktop_terminal_screen.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "desktop/pages/terminal_tab_page.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

DesktopTerminalScreen::DesktopTerminalScreen(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), params_(std::move(params)), globalFFI_(ctx.globalFFI()) {
  setObjectName("DesktopTerminalScreen");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  tabPage_ = new TerminalTabPage(ctx, params_, this);
  l->addWidget(tabPage_);
}

DesktopTerminalScreen::~DesktopTerminalScreen() = default;

FfiModel* DesktopTerminalScreen::ffiModel() const { return globalFFI_ ? &globalFFI_->ffiModel() : nullptr; }

SessionView makeTerminalScreen(InstanceContext& ctx, const Json& params) {
  auto* screen = new DesktopTerminalScreen(ctx, params);
  SessionView v;
  v.view = screen;
  // The guarded pointer turns null when Qt deletes the page, so a call arriving after that gets a
  // null JSON reply instead of reaching freed memory.
  v.handle = [page = QPointer<TerminalTabPage>(screen->tabPage())](QString m, Json a, int from) -> QCoro::Task<Json> {
    if (!page) co_return Json();
    co_return co_await page->handle(m, std::move(a), from);
  };
  return v;
}

}  // namespace korvane
