/*
 * Paints a list row in two layers: a rounded background for its state, then content that a
 * subclass can replace by overriding paintContent. The standard item painting is not called, so
 * icons or check marks appear only if paintContent draws them.
 */
#include "common/widgets/list_delegate.hpp"

#include <QPainter>
#include <QPainterPath>

#include <optional>

#include "main/theme.hpp"

namespace korvane {

ListDelegate::ListDelegate(int rowHeight, QObject* parent)
    : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
  const ThemeData& theme = MyTheme::of(option.widget);
  std::optional<QColor> background;
  // Selection is tested first, so a selected row keeps its highlight under the mouse.
  if (option.state & QStyle::State_Selected)
    background = theme.colors.highlight;
  else if (option.state & QStyle::State_MouseOver)
    background = theme.hoverColor;
  // Save and restore keep the font, pen and render hints set here or in paintContent from leaking
  // into the next row.
  painter->save();
  if (background) {
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(option.rect), theme.listRowRadius, theme.listRowRadius);
    painter->fillPath(path, *background);
  }
  paintContent(painter, option.rect, option, index);
  painter->restore();
}

QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Only the width still depends on the item's data.
  return {QStyledItemDelegate::sizeHint(option, index).width(), rowHeight_};
}

void ListDelegate::paintContent(QPainter* painter, const QRect& rect, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const QRect text = rect.adjusted(8, 0, -8, 0);
  const QString s = index.data(Qt::DisplayRole).toString();
  painter->setFont(option.font);
  painter->setPen(option.palette.color(QPalette::Text));
  painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                    option.fontMetrics.elidedText(s, Qt::ElideRight, text.width()));
}

}  // namespace korvane
