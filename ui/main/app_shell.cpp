/*
 * Gives a UI instance its shell object and looks up the window facility and host channel in the
 * instance's registry on demand, so the WindowHub must be registered before hub() or window() is
 * called.
 */
#include "main/app_shell.hpp"

#include <QGuiApplication>
#include <QPalette>

#include "main/instance_context.hpp"

namespace korvane {

AppShell::AppShell(InstanceContext& c) : ctx(c) {
  // Lightness runs from 0 to 255, so a window colour below the middle counts as dark.
  platformIsDark = [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; };
}

AppShell& shellOf(InstanceContext& ctx) { return ctx.single<AppShell>(); }

WindowHub& AppShell::hub() { return *ctx.registry().find<WindowHub>(); }

KorvanePlatformChannel& AppShell::windowUtil() {
  if (!windowUtil_) windowUtil_ = std::make_unique<KorvanePlatformChannel>(ctx.registry().find<MethodChannel>());
  return *windowUtil_;
}

int AppShell::windowId() const { return ctx.kWindowId.value_or(0); }

void AppShell::noteUnset(const char* hook) {
  if (!unsetNoted_.insert(hook).second) return;
  ctx.log().print(QString(hook) + ": not provided in this build; skipped");
}

NativeWindow* AppShell::window() { return hub().window(windowId()); }

}  // namespace korvane
