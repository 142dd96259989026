// Glyphs of the Material Design icon font (Debian's fonts-material-design-icons-iconfont),
// drawn into pixmaps and icons.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace korvane {

namespace MaterialIcon {
inline constexpr char16_t close = 0xE5CD;
inline constexpr char16_t done = 0xE876;
inline constexpr char16_t lock = 0xE897;
inline constexpr char16_t visibility = 0xE8F4;
inline constexpr char16_t visibilityOff = 0xE8F5;
inline constexpr char16_t accountCircle = 0xE853;
inline constexpr char16_t password = 0xF042;
inline constexpr char16_t checkCircle = 0xE86C;
inline constexpr char16_t cancel = 0xE5C9;
inline constexpr char16_t hourglassBottom = 0xEA5C;
inline constexpr char16_t adminPanelSettings = 0xEF3D;
inline constexpr char16_t info = 0xE88E;
inline constexpr char16_t warning = 0xE002;
inline constexpr char16_t settings = 0xE8B8;
inline constexpr char16_t add = 0xE145;
}  // namespace MaterialIcon

// The tab bar's icon font is the Material font: the tab bar's own glyphs (settings U+E628,
// new connection U+E664, close U+E668) are drawn as their Material forms, every other
// glyph of the private-use area as it is (home, build). Text outside that area is returned
// unchanged.
QString tabbarGlyph(const QString& glyph);
// True when the text is one glyph of the icon font (drawn with iconFont).
bool isIconGlyph(const QString& text);
// The icon font at `pixels`; the widget's own font without the font file.
QFont iconFont(const QFont& base, int pixels);

// The font's family once it is loaded; empty when the font file is missing.
QString materialIconFamily();
// The glyph at `size` logical pixels in `color`; an empty pixmap of that size without font.
QPixmap materialPixmap(char16_t glyph, int size, const QColor& color);
QIcon materialIcon(char16_t glyph, int size, const QColor& color);

}  // namespace korvane
