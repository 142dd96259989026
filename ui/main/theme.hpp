// The light and dark themes, the shared colour set, the theme preference (UI-local option
// "theme") and the rebuild of windows after a change of language or theme. Themes are
// applied per window (palette of its top-level widget), never application-wide.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "consts/consts.hpp"

class QWidget;

namespace korvane {

class InstanceContext;

// Base of the extensions a theme carries; lerp with a set of another kind keeps this one.
class ThemeExtension {
 public:
  virtual ~ThemeExtension() = default;
  virtual std::unique_ptr<ThemeExtension> lerpWith(const ThemeExtension* other, double t) const = 0;
};

struct ColorThemeExtension : ThemeExtension {
  QColor border, border2, border3, highlight, dragIndicator, shadow, errorBannerBg, me, toastBg,
      toastText, divider;

  static const ColorThemeExtension& light();
  static const ColorThemeExtension& dark();
  // Every field linearly between its two values (channels truncated like the toolkit's).
  ColorThemeExtension lerp(const ColorThemeExtension& other, double t) const;
  std::unique_ptr<ThemeExtension> lerpWith(const ThemeExtension* other, double t) const override;
  bool operator==(const ColorThemeExtension& o) const;
};

QColor lerpColor(const QColor& a, const QColor& b, double t);

// The distinctive choices of a theme that the views read.
struct ThemeData {
  bool dark = false;
  QPalette palette;
  QColor primary, onPrimary, secondary, error, onError, schemeBackground, surface, onSurface,
      pageBackground, dialogBackground, cardColor, hoverColor;
  std::optional<QColor> hintColor;
  ColorThemeExtension colors;

  // Controls (sizes in logical pixels).
  QColor filledButtonBg, filledButtonText, filledButtonDisabledText, filledButtonDisabledBg;
  QColor outlinedButtonBg, outlinedButtonText, outlinedButtonBorder;
  double outlinedButtonBorderWidth = 0;
  std::optional<QColor> textButtonText;
  double buttonRadius = 8, textButtonRadius = 18;
  double dialogElevation = 15, dialogRadius = 18;
  QColor dialogBorder, inputFill, menuBarBg, popupMenuBorder, tabLabel;
  double inputRadius = 8, menuRadius = 8, checkboxRadius = 5, listRowRadius = 5;
  int tooltipDelayMs = 1500;
  double scrollbarThickness = 6, scrollbarEdgeGap = 4;
  QColor scrollbarThumb, scrollbarThumbHover, scrollbarThumbDragged;
  // Text sizes; labels are the accent at 67 %.
  double titleLarge = 19, titleSmall = 14, bodyMedium = 14, bodySmall = 12, bodyLineHeight = 1.25;
  double labelLarge = 16;
  QColor labelLargeColor;
  bool labelLargeBold = false;
  std::optional<QColor> textColor;  // titles and body texts (light theme only)
};

namespace MyTheme {

const ThemeData& lightTheme();
const ThemeData& darkTheme();

// The colour set in effect for a view (the theme of its window).
const ColorThemeExtension& color(const QWidget* view);
// The whole theme in effect for a view.
const ThemeData& of(const QWidget* view);

// light, dark or system from the option "theme" ("light"/"dark"; anything else follows the
// system).
ThemeMode getThemeModePreference(InstanceContext& ctx);
// The preference, or the platform's brightness when it follows the system.
ThemeMode currentThemeMode(InstanceContext& ctx);
// Switches this window; the main window also stores the preference and tells the core.
QCoro::Task<> changeDarkMode(InstanceContext& ctx, ThemeMode mode);

}  // namespace MyTheme

// Applies light or dark to one window's top-level widget: its palette and the theme's
// style sheet (main/style.hpp); nothing happens when the window already shows it.
void applyTheme(QWidget* window, bool dark);
// Whether the window currently shows the dark theme.
bool windowIsDark(const QWidget* window);

// Sends the preference to the host ("setWindowTheme") unless it follows the system.
QCoro::Task<> updateSystemWindowTheme(InstanceContext& ctx);
// Rebuilds this window; prints why when it has no content yet.
void reloadCurrentWindow(InstanceContext& ctx);
// Rebuilds this window and tells every sub-window to rebuild.
QCoro::Task<> reloadAllWindows(InstanceContext& ctx);

}  // namespace korvane
