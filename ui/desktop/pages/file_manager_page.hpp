// The page of one file-transfer session: the local and the remote pane side by side and
// the session's jobs to their right. The page owns the session from its start to its
// close; dialogs of the session are shown inside the page. Files dropped from the desktop
// onto the remote pane are uploaded into its folder.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStackedWidget>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/widgets/dialog/session_handle.hpp"

namespace korvane {

class FFI;
class FileManagerView;
class InstanceContext;
class OverlayDialogManager;
class OverlayLayer;
class DesktopTabController;
namespace file_model {
class JobTable;
class JobController;
}

// The rows of a session's job table.
class JobListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit JobListModel(file_model::JobTable& table, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  file_model::JobTable& table() { return table_; }

 private:
  file_model::JobTable& table_;
  QTimer repaint_;
  int dirtyFirst_ = -1;
  int dirtyLast_ = -1;
};

// One card per job: icon (delete, or an arrow by direction), path shortened at its start,
// status, the progress bar of a running transfer, and the Resume and Delete buttons.
class JobCardDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kCardHeight = 64;
  JobCardDelegate(InstanceContext& ctx, file_model::JobController& jobs, QObject* parent = nullptr);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* e, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  enum class Part { none, path, status, resume, remove, progress };
  // Where a part of the card of `row` lies within the card's rectangle.
  QRect partRect(const QRect& card, int row, Part part) const;
  // The progress bar's text of a row and the filled fraction.
  static QString progressText(const file_model::JobController& jobs, int row);
  // Clicks on the buttons.
  void pressResume(int row);
  void pressDelete(int row);

 private:
  InstanceContext& ctx_;
  file_model::JobController& jobs_;
};

struct FileManagerPageArgs {
  QString id;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::optional<bool> forceRelay;
  std::optional<std::string> connToken;
  DesktopTabController* tabController = nullptr;
};

// A pane wrapped as a drop target of the desktop's drag and drop.
class FileDropArea : public QWidget {
  Q_OBJECT
 public:
  FileDropArea(QWidget* content, std::function<void(QStringList)> onDrop, QWidget* parent = nullptr);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  std::function<void(QStringList)> onDrop_;
};

class FileManagerPage : public QWidget, public SessionPage {
  Q_OBJECT
 public:
  FileManagerPage(InstanceContext& ctx, FileManagerPageArgs args, QWidget* parent = nullptr);
  ~FileManagerPage() override;

  const QString& id() const { return args_.id; }
  std::shared_ptr<FFI> ffi() const { return ffi_; }
  FFI* sessionFfi() const override { return ffi_.get(); }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  FileManagerView* localView() const { return local_; }
  FileManagerView* remoteView() const { return remote_; }
  QListView* jobList() const { return jobList_; }
  JobCardDelegate* jobDelegate() const { return delegate_; }
  // The empty table's placeholder is shown (instead of the list).
  bool showsPlaceholder() const;
  // Local paths dropped onto a pane (the remote one, or the local one).
  void handleDragDone(const QStringList& paths, bool onRemotePane);
  // The wake-lock key of the page.
  const QString& wakelockKey() const { return wakeKey_; }

 private:
  void start();
  void bindSessionDialogs();
  static QCoro::Task<> closeSession(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                                    std::shared_ptr<OverlayDialogManager> dialogs, QString id, QString wakeKey);
  QWidget* buildJobList();

  InstanceContext& ctx_;
  FileManagerPageArgs args_;
  QString wakeKey_;
  QWidget* content_ = nullptr;
  std::shared_ptr<OverlayDialogManager> dialogs_;
  std::shared_ptr<FFI> ffi_;
  FileManagerView* local_ = nullptr;
  FileManagerView* remote_ = nullptr;
  QStackedWidget* jobStack_ = nullptr;
  QListView* jobList_ = nullptr;
  JobListModel* jobModel_ = nullptr;
  JobCardDelegate* delegate_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
