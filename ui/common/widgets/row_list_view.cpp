#include "common/widgets/row_list_view.hpp"

namespace korvane {

RowListView::RowListView(QWidget* parent) : QListView(parent) { setUniformItemSizes(true); }

void RowListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                              const QList<int>& roles) {
  if (!roles.isEmpty() && !roles.contains(Qt::SizeHintRole)) {
    // The sizes stand: repaint the rows, skip the list view's new layout.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  QListView::dataChanged(topLeft, bottomRight, roles);
}

}  // namespace korvane
