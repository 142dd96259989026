// One pane of a file-transfer page: the side's badge, the navigation and action rows, the
// path bar (crumbs, path field or search field) and the listing of the pane's folder as a
// table whose rows are drawn only when seen. Everything it does goes through the pane's
// FileController; the selection is the controller's.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "desktop/widgets/list_search_action_listener.hpp"
#include "models/file_model/file_model.hpp"

namespace korvane {

class FFI;
class InstanceContext;
class OverlayDialogManager;
class PopupMenuRoute;

inline constexpr int kFileRowHeight = 30;
inline constexpr int kFileHeaderHeight = 25;

enum class LocationStatus { bread, pathLocation, fileSearchBar };

// The listed entries of a pane: the folder's entries, only those whose name holds the
// search text (same capitals) while there is one.
class FileTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { name = 0, modified = 1, size = 2 };
  FileTableModel(file_model::FileController& pane, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  void setSearchText(const QString& text);
  const QString& searchText() const { return search_; }
  const std::vector<file_model::Entry>& listed() const { return listed_; }
  // The entry's row among the listed ones, or -1.
  int rowOf(const file_model::Entry& e) const;
  void setContextEntry(std::optional<file_model::Entry> e);
  const std::optional<file_model::Entry>& contextEntry() const { return context_; }
  // Re-reads the listing (a new folder or search text).
  void reload();
  // Repaints every row (the selection changed).
  void repaintRows();

  // The Modified cell's text of an entry: local date and time and three spaces.
  static QString modifiedText(const file_model::Entry& e);

 private:
  file_model::FileController& pane_;
  QString search_;
  std::vector<file_model::Entry> listed_;
  std::optional<file_model::Entry> context_;
};

// The column header: labels with the sort arrow, and two dividers that move width between
// their neighbours.
class FileListHeader : public QWidget {
  Q_OBJECT
 public:
  explicit FileListHeader(QWidget* parent = nullptr);
  std::function<std::vector<double>()> widths;
  std::function<void(int divider, double dx)> onDrag;
  std::function<void(int column)> onTap;
  // The sort column (0 name, 1 modified, 2 size) and whether it is ascending.
  std::function<std::pair<int, bool>()> sortState;
  QSize sizeHint() const override { return {300, kFileHeaderHeight}; }
  // The x of divider i (0: between Name and Modified, 1: between Modified and Size).
  int dividerX(int i) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  int dragging_ = -1;
  double lastX_ = 0;
  bool moved_ = false;
};

class FileManagerView : public QWidget {
  Q_OBJECT
 public:
  FileManagerView(InstanceContext& ctx, file_model::FileController& pane, std::shared_ptr<FFI> ffi,
                  OverlayDialogManager* dialogs, QWidget* parent = nullptr);
  ~FileManagerView() override;

  file_model::FileController& controller() { return pane_; }
  bool isLocal() const { return pane_.isLocal; }
  LocationStatus locationStatus() const { return status_.value(); }
  void setLocationStatus(LocationStatus s);
  QString searchText() const { return model_->searchText(); }
  void onSearchText(const QString& text);
  FileTableModel& tableModel() { return *model_; }
  QTableView* table() const { return table_; }
  FileListHeader* header() const { return header_; }
  QWidget* crumbs() const { return crumbRow_; }
  QScrollArea* crumbScroll() const { return crumbScroll_; }
  QLineEdit* pathField() const { return pathField_; }
  QWidget* pathBar() const { return pathBar_; }
  TimeoutStringBuffer& typeAhead() { return typeAhead_; }

  // Column widths (name, modified, size), the minimum and the rules that change them.
  const std::vector<double>& columnWidths() const { return widths_; }
  double minColumnWidth() const { return minWidth_; }
  void handleColumnProportions(double windowWidth);
  void onDrag(int divider, double dx);
  void headerTap(int column);

  // A primary click on a listed row with the modifiers held.
  void primaryClick(int row, Qt::KeyboardModifiers modifiers);
  bool checkDoubleClick(const file_model::Entry& e);
  // The context menu of a row at a point of this view.
  void openContextMenu(int row, QPoint at);
  QPointer<PopupMenuRoute> openMenu() const { return menu_; }
  // The roots menu under the path bar; the More menu at a point.
  QCoro::Task<> openRootsMenu();
  void openMoreMenu(QPoint at);
  void openCreateFolderDialog();
  // The type-ahead handlers.
  void onSearch(const QString& text);
  void onNext(const QString& text);
  void jumpToEntry(const file_model::Entry& e);

  // The buttons, by their tooltips' phrases.
  QToolButton* button(const QString& phrase) const;
  // The crumbs shown (their texts).
  QStringList crumbTexts() const;
  QString sideLabel() const;
  QString platformShown() const { return platform_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QWidget* buildHeadTools();
  QWidget* buildPathBar();
  void buildBread();
  void applyMode();
  void applyColumns();
  void applyButtons();
  void breadCrumbScrollToEnd();
  void log(const QString& line);
  QToolButton* toolButton(char16_t glyph, const QString& phrase, std::function<void()> action);
  QCoro::Task<> loadPlatform();
  QCoro::Task<> deleteSelection();
  void sendSelection();
  void showMenuAt(QPoint at, std::function<std::vector<QWidget*>()> items, double width = 0);

  InstanceContext& ctx_;
  file_model::FileController& pane_;
  std::shared_ptr<FFI> ffi_;
  QPointer<OverlayDialogManager> dialogsGuard_;
  OverlayDialogManager* dialogs_;
  std::weak_ptr<bool> dialogsAlive_;
  Rx<LocationStatus> status_{LocationStatus::bread};
  FileTableModel* model_;
  QTableView* table_ = nullptr;
  FileListHeader* header_ = nullptr;
  QStackedWidget* pathStack_ = nullptr;
  QWidget* pathBar_ = nullptr;
  QScrollArea* crumbScroll_ = nullptr;
  QWidget* crumbRow_ = nullptr;
  QWidget* crumbBox_ = nullptr;
  QLineEdit* pathField_ = nullptr;
  QLabel* prefixIcon_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QToolButton* idleClose_ = nullptr;
  QToolButton* clearButton_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* sideText_ = nullptr;
  std::vector<QToolButton*> buttons_;
  TimeoutStringBuffer typeAhead_;
  std::vector<double> widths_;
  double minWidth_ = 0;
  std::optional<double> lastWindowWidth_;
  int64_t lastClickTime_ = 0;
  std::optional<file_model::Entry> lastClickEntry_;
  QPoint secondaryPress_;
  QPointer<PopupMenuRoute> menu_;
  QString platform_;
  Timer crumbTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
