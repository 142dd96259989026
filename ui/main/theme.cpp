/*
 * Builds the light and dark themes and decides which one a window shows. makeColors feeds
 * makeTheme, and the results are built once and handed out by reference. The choice for a window
 * lives in its "korvaneDarkTheme" property, which applyTheme writes and windowIsDark reads for
 * MyTheme::color and MyTheme::of. changeDarkMode restyles the instance's window and, in the main
 * instance, stores the choice before updateSystemWindowTheme reads it back. The reload functions
 * rebuild this window and ask the sub windows to do the same.
 */
#include "main/theme.hpp"

#include <QGuiApplication>
#include <QWidget>

#include <cmath>

#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/options.hpp"
#include "main/style.hpp"
#include "common/tasks.hpp"

namespace korvane {

namespace {

// Takes 0xAARRGGBB. fromRgba keeps the alpha byte, whereas the QColor constructor for such a
// number ignores it: 0x42000000 must stay a faint black with alpha 66, not turn solid.
QColor argb(quint32 v) { return QColor::fromRgba(v); }

// Going from 0 to 255 at 0.5 gives 127.5 and so 127, not 128. The clamp covers a t outside 0 to 1:
// from 200 to 255 at t 2 gives 310, which is cut to 255 so that QColor gets a valid channel.
int lerpChannel(int a, int b, double t) {
  double v = a + (b - a) * t;
  int i = static_cast<int>(v);  // truncation, as the toolkit does
  return i < 0 ? 0 : (i > 255 ? 255 : i);
}

// Both branches set the same eleven colours. A new one has to be added to both, and to lerp and
// operator== below.
ColorThemeExtension makeColors(bool dark) {
  ColorThemeExtension c;
  if (!dark) {
    c.border = argb(0xFFCCCCCC);
    c.border2 = argb(0xFFBBBBBB);
    c.border3 = argb(0x42000000);
    c.highlight = argb(0xFFE5E5E5);
    c.dragIndicator = argb(0xFF424242);
    c.shadow = argb(0xFF000000);
    c.errorBannerBg = argb(0xFFFDEEEB);
    c.me = argb(0xFF4CAF50);
    c.toastBg = argb(0x99000000);
    c.toastText = argb(0xFFFFFFFF);
    c.divider = argb(0x61000000);
  } else {
    c.border = argb(0xFF555555);
    c.border2 = argb(0xFFE5E5E5);
    c.border3 = argb(0x3DFFFFFF);
    c.highlight = argb(0xFF3F3F3F);
    c.dragIndicator = argb(0xFF9E9E9E);
    c.shadow = argb(0xFF9E9E9E);
    c.errorBannerBg = argb(0xFF470F2D);
    c.me = argb(0xFF69F0AE);
    c.toastBg = argb(0x99FFFFFF);
    c.toastText = argb(0xFF000000);
    c.divider = argb(0x62FFFFFF);
  }
  return c;
}

// The order of assignments matters: dialogBackground copies pageBackground, and the palette at the
// end is filled from fields set earlier, so those must have their values first. hintColor,
// textColor and textButtonText are set in just one of the two themes and otherwise keep their
// defaults.
ThemeData makeTheme(bool dark) {
  ThemeData t;
  t.dark = dark;
  t.colors = makeColors(dark);
  t.primary = argb(0xFF2196F3);  // Material blue
  t.onPrimary = dark ? Qt::black : Qt::white;
  t.secondary = argb(0xFF0071FF);
  t.error = dark ? argb(0xFFCF6679) : argb(0xFFB00020);
  t.onError = dark ? Qt::black : Qt::white;
  t.schemeBackground = dark ? argb(0xFF24252B) : argb(0xFFEFEFF2);
  t.surface = dark ? argb(0xFF121212) : Qt::white;
  t.onSurface = dark ? Qt::white : Qt::black;
  t.pageBackground = dark ? argb(0xFF18191E) : Qt::white;
  t.dialogBackground = t.pageBackground;
  t.cardColor = dark ? argb(0xFF24252B) : argb(0xFFEFEFF2);
  t.hoverColor = dark ? argb(0xFF2D2E35) : argb(0xFFE0E0E0);
  if (!dark) t.hintColor = argb(0xFFAAAAAA);

  t.filledButtonBg = argb(0xFF0071FF);
  t.filledButtonText = Qt::white;
  t.filledButtonDisabledText = dark ? argb(0xB3FFFFFF) : argb(0x61000000);
  t.filledButtonDisabledBg = dark ? argb(0x1AFFFFFF) : argb(0x1F000000);
  t.outlinedButtonBg = dark ? argb(0xFF24252B) : argb(0xFFEFEFF2);
  t.outlinedButtonText = dark ? argb(0xB3FFFFFF) : argb(0xDE000000);
  t.outlinedButtonBorder = dark ? argb(0x1FFFFFFF) : QColor(Qt::transparent);
  t.outlinedButtonBorderWidth = dark ? 0.5 : 0;
  if (dark) t.textButtonText = argb(0xB3FFFFFF);
  t.dialogBorder = dark ? argb(0xFF24252B) : argb(0xFFEFEFF2);
  t.inputFill = dark ? argb(0xFF24252B) : argb(0xFFEFEFF2);
  t.menuBarBg = dark ? argb(0xFF121212) : Qt::white;
  t.popupMenuBorder = dark ? argb(0x3DFFFFFF) : argb(0xFFECECEC);
  t.tabLabel = dark ? argb(0xB3FFFFFF) : argb(0xDE000000);
  t.scrollbarThumb = argb(0xFF9E9E9E);                               // grey 500
  t.scrollbarThumbHover = dark ? argb(0xFFE0E0E0) : argb(0xFF616161);  // grey 300 / 700
  t.scrollbarThumbDragged = dark ? argb(0xFFF5F5F5) : argb(0xFF212121);  // grey 100 / 900
  t.labelLargeColor = argb(0xAA0071FF);
  t.labelLargeBold = dark;
  if (!dark) t.textColor = argb(0xDE000000);

  // A reference, so the roles are written straight into the theme being returned.
  QPalette& p = t.palette;
  QColor text = dark ? QColor(255, 255, 255) : QColor(0, 0, 0, 0xDE);  // black at 87 %
  p.setColor(QPalette::Window, t.pageBackground);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, t.cardColor);
  p.setColor(QPalette::AlternateBase, t.schemeBackground);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, t.cardColor);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, t.colors.highlight);
  p.setColor(QPalette::HighlightedText, text);
  p.setColor(QPalette::Link, t.secondary);
  p.setColor(QPalette::ToolTipBase, t.surface);
  p.setColor(QPalette::ToolTipText, t.onSurface);
  // The dark theme has no hint colour, so its placeholder role is left as the palette had it.
  if (t.hintColor) p.setColor(QPalette::PlaceholderText, *t.hintColor);
  return t;
}

}  // namespace

// Alpha is blended like the other channels. Halfway between the light and dark toastBg, black and
// white both at alpha 153, comes grey 127 still at alpha 153.
QColor lerpColor(const QColor& a, const QColor& b, double t) {
  return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

// Built on the first call and kept for the rest of the program, so callers may hold on to the
// reference.
const ColorThemeExtension& ColorThemeExtension::light() {
  static const ColorThemeExtension c = makeColors(false);
  return c;
}
const ColorThemeExtension& ColorThemeExtension::dark() {
  static const ColorThemeExtension c = makeColors(true);
  return c;
}

// At t 0 the result has this object's colours and at t 1 those of o. For border halfway from light
// to dark, 204 moves towards 85 and gives 144.5, cut to 144.
ColorThemeExtension ColorThemeExtension::lerp(const ColorThemeExtension& o, double t) const {
  ColorThemeExtension r;
  r.border = lerpColor(border, o.border, t);
  r.border2 = lerpColor(border2, o.border2, t);
  r.border3 = lerpColor(border3, o.border3, t);
  r.highlight = lerpColor(highlight, o.highlight, t);
  r.dragIndicator = lerpColor(dragIndicator, o.dragIndicator, t);
  r.shadow = lerpColor(shadow, o.shadow, t);
  r.errorBannerBg = lerpColor(errorBannerBg, o.errorBannerBg, t);
  r.me = lerpColor(me, o.me, t);
  r.toastBg = lerpColor(toastBg, o.toastBg, t);
  r.toastText = lerpColor(toastText, o.toastText, t);
  r.divider = lerpColor(divider, o.divider, t);
  return r;
}

std::unique_ptr<ThemeExtension> ColorThemeExtension::lerpWith(const ThemeExtension* other,
                                                              double t) const {
  // The cast gives null both for a null other and for another kind of extension. Nothing can be
  // blended then, so the caller gets its own copy of this one.
  auto* o = dynamic_cast<const ColorThemeExtension*>(other);
  if (!o) return std::make_unique<ColorThemeExtension>(*this);
  return std::make_unique<ColorThemeExtension>(lerp(*o, t));
}

// A colour left out here would let two differing sets pass as equal.
bool ColorThemeExtension::operator==(const ColorThemeExtension& o) const {
  return border == o.border && border2 == o.border2 && border3 == o.border3 &&
         highlight == o.highlight && dragIndicator == o.dragIndicator && shadow == o.shadow &&
         errorBannerBg == o.errorBannerBg && me == o.me && toastBg == o.toastBg &&
         toastText == o.toastText && divider == o.divider;
}

namespace MyTheme {

const ThemeData& lightTheme() {
  static const ThemeData t = makeTheme(false);
  return t;
}
const ThemeData& darkTheme() {
  static const ThemeData t = makeTheme(true);
  return t;
}

// The property is set on the top-level window, so a child widget is first traced to its window. A
// null view, or a window that has no theme yet, gets the light colours.
const ColorThemeExtension& color(const QWidget* view) {
  const QWidget* w = view ? view->window() : nullptr;
  return windowIsDark(w) ? ColorThemeExtension::dark() : ColorThemeExtension::light();
}

const ThemeData& of(const QWidget* view) {
  const QWidget* w = view ? view->window() : nullptr;
  return windowIsDark(w) ? darkTheme() : lightTheme();
}

// Any stored value other than "light" or "dark", including none, means following the system.
ThemeMode getThemeModePreference(InstanceContext& ctx) {
  std::string v = ctx.bind().mainGetLocalOption("theme");
  if (v == "light") return ThemeMode::light;
  if (v == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

// Resolves the preference to light or dark and never returns system. Without a platformIsDark
// callback the answer is light.
ThemeMode currentThemeMode(InstanceContext& ctx) {
  ThemeMode pref = getThemeModePreference(ctx);
  if (pref != ThemeMode::system) return pref;
  AppShell& shell = shellOf(ctx);
  return shell.platformIsDark && shell.platformIsDark() ? ThemeMode::dark : ThemeMode::light;
}

// The context is held by reference across the waits, so it must outlive the task, including the
// detached step at the end. Other instances than the main one change just their own shell and
// window and store nothing.
QCoro::Task<> changeDarkMode(InstanceContext& ctx, ThemeMode mode) {
  AppShell& shell = shellOf(ctx);
  shell.themeMode = mode;
  bool dark = mode == ThemeMode::dark ||
              (mode == ThemeMode::system && shell.platformIsDark && shell.platformIsDark());
  if (NativeWindow* w = shell.window()) applyTheme(w, dark);
  if (ctx.desktopType == DesktopType::main) {
    // For the system mode the default option value is stored, which getThemeModePreference reads
    // as system unless it is "light" or "dark".
    QString stored = mode == ThemeMode::light  ? QStringLiteral("light")
                     : mode == ThemeMode::dark ? QStringLiteral("dark")
                                               : ctx.options().defaultOptionTheme();
    // Must finish before updateSystemWindowTheme starts, because that reads the preference back
    // from this option.
    co_await ctx.bind().mainSetLocalOption("theme", stored.toStdString());
    co_await ctx.bind().mainChangeTheme(toShortString(mode).toStdString());
    detach(updateSystemWindowTheme(ctx), &ctx.log(), "updateSystemWindowTheme");
  }
}

}  // namespace MyTheme

void applyTheme(QWidget* window, bool dark) {
  if (!window) return;
  // An unset property also reads as light. Without the isValid test, a new window asked to be
  // light would be skipped and never get its palette or style sheet.
  if (window->property("korvaneDarkTheme").isValid() && windowIsDark(window) == dark) return;
  window->setProperty("korvaneDarkTheme", dark);
  // Controls follow the theme's own choices, not only its palette. A style sheet keeps the
  // palette its widget had when it came and puts it back whenever the widget is polished
  // again (a change of window flags, of the sheet): so the old sheet goes, then the
  // palette changes, then the new sheet comes and keeps this palette.
  window->setStyleSheet(QString());
  window->setPalette((dark ? MyTheme::darkTheme() : MyTheme::lightTheme()).palette);
  window->setStyleSheet(themeStyleSheet(dark));
}

bool windowIsDark(const QWidget* window) {
  return window && window->property("korvaneDarkTheme").toBool();
}

// With a system preference there is nothing to force, so the window theme is left alone.
QCoro::Task<> updateSystemWindowTheme(InstanceContext& ctx) {
  ThemeMode pref = MyTheme::getThemeModePreference(ctx);
  if (pref == ThemeMode::system) co_return;
  co_await shellOf(ctx).windowUtil().changeSystemWindowTheme(
      pref == ThemeMode::light ? SystemWindowTheme::light : SystemWindowTheme::dark);
}

void reloadCurrentWindow(InstanceContext& ctx) {
  AppShell& shell = shellOf(ctx);
  // The wrapper is looked up from the navigator, so without one there is nothing to rebuild and
  // the failure is logged.
  if (!shell.navigator) {
    ctx.log().print("reload current window failed, global BuildContext does not exist");
    return;
  }
  auto print = [&ctx](const QString& s, SourceLocation where) { ctx.log().print(s, where); };
  if (RefreshWrapper* w = RefreshWrapper::of(shell.navigator, print)) w->rebuild();
}

namespace {
// One task per window, so a window that cannot be reached does not keep the others from being
// asked. Errors of other types are not caught here.
QCoro::Task<> askToRebuild(WindowHub& hub, int self, int id) {
  try {
    co_await hub.invokeMethod(self, id, "rebuild", Json());
  } catch (const WindowError&) {
    // The window facility's own errors are ignored here.
  }
}
}  // namespace

// Rebuilds this window directly, then sends the requests without waiting for answers, so the task
// can end before the sub windows have rebuilt. The catch here covers listing the windows; a failed
// request is caught in askToRebuild.
QCoro::Task<> reloadAllWindows(InstanceContext& ctx) {
  reloadCurrentWindow(ctx);
  AppShell& shell = shellOf(ctx);
  int self = shell.windowId();
  try {
    for (int id : shell.hub().subWindowIds()) detach(askToRebuild(shell.hub(), self, id), &ctx.log(), "rebuild");
  } catch (const WindowError&) {
    // The window facility's own errors are ignored here.
  }
  co_return;
}

}  // namespace korvane
