/*
 * Turns a theme's data into a Qt style sheet and supplies the application style that works beneath
 * it. The sheet selects variants by dynamic properties, so the setters at the end write a property
 * and then repolish the widget to make the matching rules take effect. The names they write must
 * equal those in the sheet's selectors. Palettes travel separately: when a widget is polished,
 * KorvaneStyle looks up its parents for the window marked with a theme and hands down that theme's
 * palette.
 */
#include "main/style.hpp"

#include <QApplication>
#include <QFontInfo>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "main/theme.hpp"

namespace korvane {

namespace {

// Scroll bars: a 6-unit thumb 4 units from either side of its track.
constexpr int kScrollBarExtent = 6 + 2 * 4;

QString c(const QColor& color) { return color.name(QColor::HexArgb); }
// Four significant digits without trailing zeros: 14 gives "14px" and 12.5 gives "12.5px". From
// 10000 up the format would switch to an exponent.
QString px(double v) { return QString::number(v, 'g', 4) + "px"; }

// Re-evaluates the sheet's property selectors for one widget.
void repolish(QWidget* w) {
  // Changing a dynamic property does not make Qt match the selectors again by itself; removing and
  // reapplying the style does, and update() then schedules the repaint.
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// Appends one block of rules after another to a single string. Order matters where two selectors
// are equally specific, because the later rule then wins.
QString buildStyleSheet(const ThemeData& t) {
  const QColor text = t.palette.color(QPalette::Text);
  // Used for the disabled text of outlined buttons, text buttons and menu items; filled buttons
  // have disabled colours of their own.
  QColor muted = t.onSurface;
  muted.setAlphaF(0.38);
  // Tooltips are the toolkit's defaults: grey 700 at 90 % with white text on light, white at
  // 90 % with black text on dark, 12 units on the desktop.
  const QColor tipBg = t.dark ? QColor::fromRgba(0xE6FFFFFF) : QColor::fromRgba(0xE6616161);
  const QColor tipText = t.dark ? QColor(Qt::black) : QColor(Qt::white);
  // Text buttons without a colour of their own use the primary colour.
  const QColor textButton = t.textButtonText.value_or(t.primary);
  // The same opacity as the disabled text, but here for the borders of input fields.
  QColor outline = t.onSurface;
  outline.setAlphaF(0.38);

  QString s;
  // Text styles.
  auto textStyle = [&](const char* name, double size, const QColor& color, bool bold) {
    // The universal selector lets a widget of any class carry a text style. The weight is written
    // only for bold, so other styles leave the widget's own weight alone.
    s += QString("*[textStyle=\"%1\"] { font-size: %2; color: %3;%4 }\n")
             .arg(name, px(size), c(color), bold ? " font-weight: bold;" : "");
  };
  // A text colour set by the theme wins over the palette's; labelLarge uses neither and brings its
  // own colour and weight.
  const QColor body = t.textColor.value_or(text);
  textStyle("titleLarge", t.titleLarge, body, false);
  textStyle("titleSmall", t.titleSmall, body, false);
  textStyle("bodyMedium", t.bodyMedium, body, false);
  textStyle("bodySmall", t.bodySmall, body, false);
  textStyle("labelLarge", t.labelLarge, t.labelLargeColor, t.labelLargeBold);

  // Buttons: filled unless told otherwise; no hover or press ink.
  s += QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: %3;"
               " padding: 6px 16px; min-height: 24px; }\n"
               "QPushButton:disabled { background-color: %4; color: %5; }\n")
           .arg(c(t.filledButtonBg), c(t.filledButtonText), px(t.buttonRadius),
                c(t.filledButtonDisabledBg), c(t.filledButtonDisabledText));
  // This selector is exactly as specific as QPushButton:disabled above, so its later place is what
  // keeps the outlined background on a disabled button. The text variant below relies on the same
  // order. The corner radius is not set here and comes from the general QPushButton rule.
  s += QString("QPushButton[buttonStyle=\"outlined\"] { background-color: %1; color: %2;"
               " border: %3 solid %4; }\n"
               "QPushButton[buttonStyle=\"outlined\"]:disabled { color: %5; }\n")
           .arg(c(t.outlinedButtonBg), c(t.outlinedButtonText),
                t.outlinedButtonBorderWidth > 0 ? px(t.outlinedButtonBorderWidth) : QString("0px"),
                c(t.outlinedButtonBorder), c(muted));
  // A disabled text button changes only its text colour; the background stays transparent.
  s += QString("QPushButton[buttonStyle=\"text\"] { background-color: transparent; color: %1;"
               " border-radius: %2; padding: 6px 8px; }\n"
               "QPushButton[buttonStyle=\"text\"]:disabled { color: %3; }\n")
           .arg(c(textButton), px(t.textButtonRadius), c(muted));

  // Dialogs.
  s += QString("QDialog { background-color: %1; }\n"
               "*[dialogFrame=\"true\"] { background-color: %1; border: 1px solid %2;"
               " border-radius: %3; }\n")
           .arg(c(t.dialogBackground), c(t.dialogBorder), px(t.dialogRadius));

  // Input fields: dense, filled, outlined with rounded corners; the primary colour marks focus.
  s += QString("QLineEdit, QTextEdit, QPlainTextEdit, QAbstractSpinBox, QComboBox {"
               " background-color: %1; color: %2; border: 1px solid %3; border-radius: %4;"
               " padding: 4px 8px; selection-background-color: %5; }\n"
               "QComboBox:enabled { border-color: %6; }\n"
               "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QAbstractSpinBox:focus,"
               " QComboBox:focus { border-color: %5; }\n")
           .arg(c(t.inputFill), c(text), c(outline), px(t.inputRadius), c(t.primary),
                c(t.colors.border2));

  // Lists and tables: the application keeps item views' own palette, so they take the
  // theme's here.
  s += QString("QAbstractItemView { background-color: %1; color: %2; alternate-background-color: %3;"
               " border: none; }\n")
           .arg(c(t.palette.color(QPalette::Base)), c(text), c(t.palette.color(QPalette::AlternateBase)));

  // Menus.
  const QColor menuBg = t.dark ? t.cardColor : QColor(Qt::white);
  // A single arg() call fills every occurrence of a marker, so %2 and %3 give the menu bar and the
  // pop-up menus the same text and hover colours.
  s += QString("QMenuBar { background-color: %1; color: %2; }\n"
               "QMenuBar::item { background: transparent; padding: 4px 10px; }\n"
               "QMenuBar::item:selected { background-color: %3; }\n"
               "QMenu { background-color: %4; color: %2; border: 1px solid %5; border-radius: %6;"
               " padding: 4px 0px; }\n"
               "QMenu::item { background: transparent; padding: 6px 16px; }\n"
               "QMenu::item:selected { background-color: %3; }\n"
               "QMenu::item:disabled { color: %7; }\n"
               "QMenu::separator { height: 1px; background: %8; margin: 4px 0px; }\n")
           .arg(c(t.menuBarBg), c(text), c(t.hoverColor), c(menuBg), c(t.popupMenuBorder),
                px(t.menuRadius), c(muted), c(t.colors.divider));

  // Scroll bars.
  const double thumb = t.scrollbarThickness, gap = t.scrollbarEdgeGap;
  // With a thumb of 6 and a gap of 4, %1 is 14px, the same number as kScrollBarExtent, and the
  // radius of half the thumb, 3px, rounds its ends fully. The zero-sized add-line and sub-line
  // remove the arrow buttons.
  s += QString("QScrollBar:vertical { background: transparent; width: %1; margin: 0px %2; }\n"
               "QScrollBar:horizontal { background: transparent; height: %1; margin: %2 0px; }\n"
               "QScrollBar::handle { background-color: %3; border-radius: %4; }\n"
               "QScrollBar::handle:vertical { min-height: 24px; }\n"
               "QScrollBar::handle:horizontal { min-width: 24px; }\n"
               "QScrollBar::handle:hover { background-color: %5; }\n"
               "QScrollBar::handle:pressed { background-color: %6; }\n"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none;"
               " background: none; }\n"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
           .arg(px(thumb + 2 * gap), px(gap), c(t.scrollbarThumb), px(thumb / 2),
                c(t.scrollbarThumbHover), c(t.scrollbarThumbDragged));

  // Tooltips.
  s += QString("QToolTip { background-color: %1; color: %2; border: none; border-radius: 4px;"
               " padding: 4px 8px; font-size: 12px; }\n")
           .arg(c(tipBg), c(tipText));
  return s;
}

}  // namespace

// The proxy takes ownership of the Fusion style and forwards to it whatever is not overridden
// here.
KorvaneStyle::KorvaneStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {
  setObjectName("KorvaneStyle");
}

int KorvaneStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const {
  switch (hint) {
    case SH_ToolTip_WakeUpDelay:
      // A style hint is answered for the whole application, so the delay comes from the light
      // theme even under a dark window.
      return MyTheme::lightTheme().tooltipDelayMs;
    case SH_ToolTipLabel_Opacity:
      return 255;  // the tooltip colour carries its own opacity
    case SH_LineEdit_PasswordCharacter:
      return 0x2022;  // hidden text shows as "•"
    default:
      return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
}

int KorvaneStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                              const QWidget* widget) const {
  // This is a constant and does not follow the theme's scrollbarThickness and scrollbarEdgeGap,
  // which size the bars in the sheet; a change to those has to be repeated here.
  if (metric == PM_ScrollBarExtent) return kScrollBarExtent;
  return QProxyStyle::pixelMetric(metric, option, widget);
}

void KorvaneStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  const QWidget* themed = nullptr;
  // The search starts at the widget itself and takes the nearest match. It asks whether the
  // property exists, not whether it is true, so a window marked as light is found as well.
  for (const QWidget* p = widget; p; p = p->parentWidget())
    if (p->property("korvaneDarkTheme").isValid()) {
      themed = p;
      break;
    }
  // The themed window keeps its own palette; a view that set its own keeps that.
  if (!themed || themed == widget) return;
  // setPalette() sets WA_SetPalette, so after the first polish the attribute alone cannot tell a
  // view's own palette from one given here. The korvaneThemePalette mark makes that difference;
  // without it a view would keep its old palette when the theme changes.
  if (widget->testAttribute(Qt::WA_SetPalette) && !widget->property("korvaneThemePalette").toBool()) return;
  widget->setPalette((windowIsDark(themed) ? MyTheme::darkTheme() : MyTheme::lightTheme()).palette);
  widget->setProperty("korvaneThemePalette", true);
}

void installApplicationStyle() {
  // Widget styles need a QApplication; with no application object, or one of another kind, nothing
  // is installed.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  if (qobject_cast<KorvaneStyle*>(QApplication::style())) return;
  // Views below a window's sheet still take their palette (the theme's) from the window.
  QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
  // QApplication takes ownership of the style object.
  QApplication::setStyle(new KorvaneStyle);
}

// Builds the sheet anew on each call, unlike themeStyleSheet(), which caches its two.
QString styleSheetOf(const ThemeData& theme) { return buildStyleSheet(theme); }

const QString& themeStyleSheet(bool dark) {
  // Both sheets are built on the first call, whichever is asked for. Later changes to the theme
  // data do not reach them, and the returned references stay valid until the program ends.
  static const QString lightSheet = buildStyleSheet(MyTheme::lightTheme());
  static const QString darkSheet = buildStyleSheet(MyTheme::darkTheme());
  return dark ? darkSheet : lightSheet;
}

void setTextStyle(QWidget* w, TextStyle style) {
  // Indexed by the enum's value, so the order must follow TextStyle.
  static const char* const names[] = {"titleLarge", "titleSmall", "bodyMedium", "bodySmall",
                                      "labelLarge"};
  w->setProperty("textStyle", names[static_cast<int>(style)]);
  repolish(w);
}

void setButtonStyle(QWidget* button, ButtonStyle style) {
  // No selector in the sheet names "filled", so that value falls back to the general QPushButton
  // rule and also undoes an earlier variant.
  static const char* const names[] = {"filled", "outlined", "text"};
  button->setProperty("buttonStyle", names[static_cast<int>(style)]);
  repolish(button);
}

void setDialogFrame(QWidget* w) {
  w->setProperty("dialogFrame", true);
  // A plain QWidget subclass does not paint a style sheet background unless this attribute is set.
  w->setAttribute(Qt::WA_StyledBackground, true);
  repolish(w);
}

QFont scaledFont(QFont font, double factor, int minPixels) {
  // pixelSize() is -1 for a font given in points; QFontInfo then supplies the pixel size actually
  // used.
  const int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
  // Rounded first, then raised to the minimum: 13 pixels by 1.5 gives 20, and 10 by 0.5 with a
  // minimum of 8 gives 8.
  font.setPixelSize(std::max(minPixels, static_cast<int>(std::lround(pixels * factor))));
  return font;
}

}  // namespace korvane
