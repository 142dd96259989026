// The list view of the UI's row lists (peers, files, clients, tabs, terminals). Qt's list view
// lays every row out again on any change of data; the rows of our models keep their size
// (their delegates fix it) and say so by leaving the size hint out of the roles of a change,
// so such a change only repaints the rows it names.
#pragma once

#include <QListView>

namespace korvane {

class RowListView : public QListView {
  Q_OBJECT
 public:
  explicit RowListView(QWidget* parent = nullptr);

 protected:
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
};

}  // namespace korvane
