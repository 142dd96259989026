// Where the program's own popup menu opens: exactly at the given point, moved only as far
// as needed to stay inside the screen area nearest the anchor, with no margin beyond the
// window's padding; as wide as its widest item.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <vector>

namespace korvane {

// Distances of the anchor from the overlay's four edges; a point p is left = right = p.x,
// top = bottom = p.y.
struct RelativeRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  static RelativeRect atPoint(QPointF p) { return {p.x(), p.y(), p.x(), p.y()}; }
  bool operator==(const RelativeRect&) const = default;
};

struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// The overlay split into the areas between display features (hinges, cut-outs); the whole
// overlay when there are none.
std::vector<QRectF> subScreensInBounds(const QRectF& bounds, const std::vector<QRectF>& avoidBounds);

// The largest menu size: the overlay less the padding; no minimum.
QSizeF popupMenuMaxSize(QSizeF overlay, const EdgeInsets& padding);

// The menu's top-left corner for a menu of size `menu` in an overlay of size `overlay`.
QPointF popupMenuPosition(QSizeF overlay, QSizeF menu, const RelativeRect& position, bool rightToLeft,
                          const EdgeInsets& padding, const std::vector<QRectF>& avoidBounds);

// The menu's width: that of its widest item, no steps, minimum or maximum.
double popupMenuWidth(const std::vector<double>& itemWidths);

// The vertical padding above and below the items.
inline constexpr double kPopupMenuVerticalPadding = 8;
inline constexpr double kPopupMenuItemMinHeight = 20;

}  // namespace korvane
