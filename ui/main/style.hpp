// The application's one widget style: Fusion under a proxy that carries the theme's fixed
// choices (tooltip delay, scroll-bar size), and a style sheet per theme, generated from its
// data, that every window carries beside its palette. Controls pick a variant through
// properties: a button's "buttonStyle" ("outlined", "text"; filled without), a text's
// "textStyle" (the theme's text styles), a dialog surface's "dialogFrame".
#pragma once

#include <QFont>
#include <QProxyStyle>
#include <QString>

class QWidget;

namespace korvane {

struct ThemeData;

class KorvaneStyle : public QProxyStyle {
  Q_OBJECT
 public:
  KorvaneStyle();
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  // Views below a window's style sheet do not inherit its palette: each takes its window's
  // theme palette when it is polished, and again when the theme changes.
  using QProxyStyle::polish;
  void polish(QWidget* widget) override;
};

// Makes KorvaneStyle the application's style, once; later calls do nothing.
void installApplicationStyle();

// The style sheet generated from a theme's data.
QString styleSheetOf(const ThemeData& theme);
// The sheet of the light or the dark theme, built once.
const QString& themeStyleSheet(bool dark);

enum class TextStyle { titleLarge, titleSmall, bodyMedium, bodySmall, labelLarge };
enum class ButtonStyle { filled, outlined, text };

// Give a view one of the theme's text styles or a button one of its button styles.
void setTextStyle(QWidget* w, TextStyle style);
void setButtonStyle(QWidget* button, ButtonStyle style);
// Marks a widget as a dialog surface (the theme's dialog background, border and corners).
void setDialogFrame(QWidget* w);
// `font` `factor` times as large, and at least `minPixels` high. Sizes are pixels: a font
// given in pixels has no point size to scale (it reads as -1).
QFont scaledFont(QFont font, double factor, int minPixels = 1);

}  // namespace korvane
