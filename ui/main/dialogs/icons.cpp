#include "main/dialogs/icons.hpp"

#include <QFontDatabase>
#include <QPainter>

namespace korvane {

namespace {
constexpr const char* kFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
}

QString materialIconFamily() {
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
  if (family.isEmpty()) return pm;
  QPainter p(&pm);
  QFont f(family);
  f.setPixelSize(size);
  p.setFont(f);
  p.setPen(color);
  p.drawText(pm.rect(), Qt::AlignCenter, QString(QChar(glyph)));
  return pm;
}

QIcon materialIcon(char16_t glyph, int size, const QColor& color) {
  return QIcon(materialPixmap(glyph, size, color));
}

}  // namespace korvane
