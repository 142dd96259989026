// The base of the delegates that paint the rows of the UI's lists: the theme's background
// for a selected or hovered row (rounded as the theme's list rows are), then the row's own
// content, at a fixed row height.
#pragma once

#include <QStyledItemDelegate>

namespace korvane {

class ListDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit ListDelegate(int rowHeight, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  // The row's content inside `rect`; by default its display text, elided, in the view's
  // text colour.
  virtual void paintContent(QPainter* painter, const QRect& rect, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const;

 private:
  int rowHeight_;
};

}  // namespace korvane
