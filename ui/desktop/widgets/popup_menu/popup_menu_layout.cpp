/*
 * Works out where a popup menu opens and how large it may be, from plain numbers and without any
 * widgets. The position starts at the anchor and is then clamped to one area of the overlay: the
 * overlay is cut around the rectangles to avoid, and the piece whose centre is nearest the
 * anchor's centre is taken. Nothing is kept between calls.
 */
#include "desktop/widgets/popup_menu/popup_menu_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

std::vector<QRectF> subScreensInBounds(const QRectF& bounds, const std::vector<QRectF>& avoidBounds) {
  std::vector<QRectF> screens{bounds};
  // Each rectangle cuts the pieces left by the one before into strips above, left, right and below
  // it, in that order. For 800 by 600 and a full-height hinge at 390..410 only the left and right
  // strips remain.
  for (const QRectF& avoid : avoidBounds) {
    std::vector<QRectF> next;
    for (const QRectF& s : screens) {
      auto ltrb = [](double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); };
      if (s.top() < avoid.top()) next.push_back(ltrb(s.left(), s.top(), s.right(), avoid.top()));
      if (s.left() < avoid.left()) next.push_back(ltrb(s.left(), s.top(), avoid.left(), s.bottom()));
      if (s.right() > avoid.right()) next.push_back(ltrb(avoid.right(), s.top(), s.right(), s.bottom()));
      if (s.bottom() > avoid.bottom()) next.push_back(ltrb(s.left(), avoid.bottom(), s.right(), s.bottom()));
    }
    screens = std::move(next);
  }
  return screens;
}

QSizeF popupMenuMaxSize(QSizeF overlay, const EdgeInsets& padding) {
  return QSizeF(std::max(0.0, overlay.width() - padding.left - padding.right),
                std::max(0.0, overlay.height() - padding.top - padding.bottom));
}

QPointF popupMenuPosition(QSizeF overlay, QSizeF menu, const RelativeRect& position, bool rightToLeft,
                          const EdgeInsets& padding, const std::vector<QRectF>& avoidBounds) {
  double y = position.top;
  double x = rightToLeft ? overlay.width() - position.right - menu.width() : position.left;

  const QRectF anchor(QPointF(position.left, position.top),
                      QPointF(overlay.width() - position.right, overlay.height() - position.bottom));
  const QPointF anchorCentre = anchor.center();
  std::vector<QRectF> areas = subScreensInBounds(QRectF(QPointF(0, 0), overlay), avoidBounds);
  // Stays the whole overlay when the avoided rectangles leave no area.
  QRectF area = QRectF(QPointF(0, 0), overlay);
  double best = std::numeric_limits<double>::infinity();
  for (const QRectF& a : areas) {
    QPointF d = a.center() - anchorCentre;
    double dist = std::hypot(d.x(), d.y());
    if (dist < best) {  // the first of equal distances wins
      best = dist;
      area = a;
    }
  }

  // With width 800, right padding 7 and a menu 200 wide, x = 700 overflows and becomes 800 - 200 -
  // 7 = 593.
  if (x < area.left() + padding.left)
    x = area.left() + padding.left;
  else if (x + menu.width() > area.right() - padding.right)
    x = area.right() - menu.width() - padding.right;
  if (y < area.top() + padding.top)
    y = area.top() + padding.top;
  else if (y + menu.height() > area.bottom() - padding.bottom)
    y = area.bottom() - menu.height() - padding.bottom;
  return QPointF(x, y);
}

double popupMenuWidth(const std::vector<double>& itemWidths) {
  double w = 0;
  for (double v : itemWidths) w = std::max(w, v);
  return w;
}

}  // namespace korvane
