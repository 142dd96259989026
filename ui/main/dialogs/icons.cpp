/*
 * Loads one icon font from a fixed path and draws its glyphs into pixmaps, icons and widget fonts.
 * What materialIconFamily finds on its first call decides the rest: without a family
 * materialPixmap paints nothing and iconFont keeps the widget's own.
 */
#include "main/dialogs/icons.hpp"

#include <QFontDatabase>
#include <QPainter>

namespace korvane {

namespace {
constexpr const char* kFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
}

QString materialIconFamily() {
  // A function-local static, so the font file is registered once per process. A failed load is
  // remembered as well and is not tried again.
  static const QString family = [] {
    int id = QFontDatabase::addApplicationFont(kFontFile);
    if (id < 0) return QString();
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

QPixmap materialPixmap(char16_t glyph, int size, const QColor& color) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  const QString family = materialIconFamily();
  // The caller still gets a transparent pixmap of the asked size, so layouts keep their room.
  if (family.isEmpty()) return pm;
  QPainter p(&pm);
  QFont f(family);
  f.setPixelSize(size);
  p.setFont(f);
  p.setPen(color);
  p.drawText(pm.rect(), Qt::AlignCenter, QString(QChar(glyph)));
  return pm;
}

QString tabbarGlyph(const QString& glyph) {
  if (glyph.size() != 1) return glyph;
  switch (glyph.at(0).unicode()) {
    case 0xE628:
      return QString(QChar(MaterialIcon::settings));
    case 0xE664:
      return QString(QChar(MaterialIcon::add));
    case 0xE668:
      return QString(QChar(MaterialIcon::close));
    default:
      return glyph;
  }
}

bool isIconGlyph(const QString& text) {
  if (text.size() != 1) return false;
  const char16_t c = text.at(0).unicode();
  // Both ends belong to the private-use area.
  return c >= 0xE000 && c <= 0xF8FF;
}

QFont iconFont(const QFont& base, int pixels) {
  QFont f = base;
  const QString family = materialIconFamily();
  if (!family.isEmpty()) f.setFamily(family);
  f.setPixelSize(pixels);
  return f;
}

QIcon materialIcon(char16_t glyph, int size, const QColor& color) {
  return QIcon(materialPixmap(glyph, size, color));
}

}  // namespace korvane
