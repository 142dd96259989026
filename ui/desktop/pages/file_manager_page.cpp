/*
 * Runs one file transfer session as a page: a local and a remote file pane side by side, with a
 * list of job cards at the right. The page creates the session before its views, since the panes,
 * the job model and the delegate all work on the session's file model. Changes in the job table
 * flow through the list model to the cards, while clicks on a card go back through the delegate to
 * the job controller. On destruction a detached task takes over the session and the dialog manager
 * and closes them after the page has gone.
 */
#include "desktop/pages/file_manager_page.hpp"

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "common/helpers.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/file_confirm_dialog.hpp"
#include "common/widgets/dialog/file_operation_dialogs.hpp"
#include "desktop/pages/file_manager_view.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/style.hpp"
#include "models/file_model/file_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using file_model::JobProgress;
using file_model::JobState;
using file_model::JobType;

namespace {

// Shared by the direction arrow of a transfer and the filled part of its progress bar.
const QColor kBlue(0x00, 0x71, 0xFF);

// Gives each peer id its own registry slot: id "42" is stored under "ft_42". The start and the
// close of a session must both build the tag here, or the entry would not be found again.
QString registryTagOf(const QString& id) { return "ft_" + id; }

bool isDelete(const JobProgress& j) { return j.type == JobType::deleteFile || j.type == JobType::deleteDir; }

}  // namespace

// ---- JobListModel ----

JobListModel::JobListModel(file_model::JobTable& table, QObject* parent) : QAbstractListModel(parent), table_(table) {
  // The table changes first and tells afterwards: the notices are replayed as they came.
  connect(&table_, &file_model::JobTable::rowsAppended, this, [this](int first, int last) {
    beginInsertRows({}, first, last);
    endInsertRows();
  });
  connect(&table_, &file_model::JobTable::rowsRemoved, this, [this](int first, int last) {
    beginRemoveRows({}, first, last);
    endRemoveRows();
  });
  // Progress comes many times a frame: changed rows are repainted at most once a frame.
  repaint_.setSingleShot(true);
  // 16 ms is about one frame at 60 Hz. The timer is single-shot and is started again only by a
  // later row change, so an idle list costs nothing.
  repaint_.setInterval(16);
  connect(&repaint_, &QTimer::timeout, this, [this] {
    if (dirtyFirst_ < 0) return;
    // Rows may have been removed since they were marked, so the range is cut to the present table.
    // With rows 3 to 7 marked and 6 rows left, rows 3 to 5 are repainted; with 3 rows left, last
    // is 2 and nothing is sent.
    const int last = std::min(dirtyLast_, rowCount() - 1);
    if (dirtyFirst_ <= last) Q_EMIT dataChanged(index(dirtyFirst_), index(last));
    dirtyFirst_ = dirtyLast_ = -1;
  });
  // Merges changed rows into one span: changes to rows 3, 7 and 5 give 3 to 7, which also repaints
  // the rows between them. A running timer is not restarted, because a steady stream of progress
  // would then keep putting the repaint off.
  connect(&table_, &file_model::JobTable::rowChanged, this, [this](int row) {
    dirtyFirst_ = dirtyFirst_ < 0 ? row : std::min(dirtyFirst_, row);
    dirtyLast_ = std::max(dirtyLast_, row);
    if (!repaint_.isActive()) repaint_.start();
  });
  connect(&table_, &file_model::JobTable::tableReset, this, [this] {
    beginResetModel();
    endResetModel();
  });
}

// A flat list: a valid parent is one of the rows, and rows have no children.
int JobListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(table_.size());
}

// Supplies only the path, as text for the view. The card itself is drawn by the delegate, which
// reads the job table directly by row number, so model rows and table rows must stay in step.
QVariant JobListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const JobProgress& j = table_.at(static_cast<std::size_t>(index.row()));
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return QString::fromStdString(j.path);
  return {};
}

// ---- JobCardDelegate ----

JobCardDelegate::JobCardDelegate(InstanceContext& ctx, file_model::JobController& jobs, QObject* parent)
    : QStyledItemDelegate(parent), ctx_(ctx), jobs_(jobs) {}

// Takes the width the view offers, or 200 when it offers none. The height is the same for every
// row, which the list relies on when it is told that its items have uniform sizes.
QSize JobCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width() > 0 ? option.rect.width() : 200, kCardHeight};
}

// The single source of the card's geometry: painting, clicks and tooltips all ask here, so a part
// reacts exactly where it is drawn. A null rectangle means the part is absent for this job or the
// row is gone; it contains no point, so hit tests on it simply fail.
QRect JobCardDelegate::partRect(const QRect& card, int row, Part part) const {
  if (row < 0 || row >= static_cast<int>(jobs_.jobTable().size())) return {};
  const JobProgress& j = jobs_.jobTable().at(static_cast<std::size_t>(row));
  const QRect inner = card.adjusted(6, 4, -6, -4);
  const bool paused = j.state == JobState::paused;
  const int buttons = paused ? 2 : 1;
  const int textLeft = inner.left() + 32;
  // Reserves 28 pixels for each button and 4 more as a gap. For a card at x 0 and 300 wide, inner
  // runs from 6 to 293 and the text starts at 38. It ends before 261 with one button, whose left
  // edge is 269, and before 233 when paused, where resume starts at 241.
  const int textRight = inner.right() - buttons * 28 - 4;
  switch (part) {
    case Part::remove: return QRect(inner.right() - 24, inner.center().y() - 12, 24, 24);
    case Part::resume: return paused ? QRect(inner.right() - 52, inner.center().y() - 12, 24, 24) : QRect();
    case Part::path: return QRect(textLeft, inner.top(), textRight - textLeft, 18);
    case Part::status: return QRect(textLeft, inner.top() + 19, textRight - textLeft, 16);
    case Part::progress:
      // Only a running transfer has a bar, so deletions and waiting, paused or finished jobs leave
      // this strip of the card empty.
      if (j.type != JobType::transfer || j.state != JobState::inProgress) return {};
      return QRect(textLeft, inner.top() + 37, textRight - textLeft, 16);
    default: return {};
  }
}

// The row must be valid, as there is no range check here. The speed is added only once the number
// of files is known; until then the percentage stands alone. The const_cast is needed to reach the
// table from a const controller, and the job is only read.
QString JobCardDelegate::progressText(const file_model::JobController& jobs, int row) {
  const JobProgress& j = const_cast<file_model::JobController&>(jobs).jobTable().at(static_cast<std::size_t>(row));
  QString text = j.percentText();
  if (j.fileNumKnown) text += " " + readableFileSize(j.speed) + "/s";
  return text;
}

void JobCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int row = index.row();
  // The table changes before the model announces it, so a paint may still come with a row that no
  // longer exists.
  if (row < 0 || row >= static_cast<int>(jobs_.jobTable().size())) return;
  JobProgress j = jobs_.jobTable().at(static_cast<std::size_t>(row));
  const QRect card = option.rect;
  const QPalette& pal = option.palette;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  p->setBrush(pal.color(QPalette::AlternateBase));
  p->drawRoundedRect(card.adjusted(2, 2, -2, -2), 8, 8);
  const QRect inner = card.adjusted(6, 4, -6, -4);
  const QColor text = pal.color(QPalette::Text);
  // Icon: delete, or the arrow of the direction (right: local to remote).
  char16_t glyph = isDelete(j) ? char16_t(0xE872) : j.isRemote ? char16_t(0xE5C4) : char16_t(0xE5C8);
  p->drawPixmap(inner.left(), inner.center().y() - 12, materialPixmap(glyph, 24, isDelete(j) ? QColor(0xd3, 0x2f, 0x2f) : kBlue));
  // Path, shortened at its start.
  const QRect pathRect = partRect(card, row, Part::path);
  p->setPen(text);
  const QString path = QString::fromStdString(j.path);
  p->drawText(pathRect, Qt::AlignLeft | Qt::AlignVCenter, p->fontMetrics().elidedText(path, Qt::ElideLeft, pathRect.width()));
  // Status, small and grey.
  p->setFont(scaledFont(p->font(), 0.85, 8));
  p->setPen(QColor(0x8E, 0x8E, 0x93));
  const QRect statusRect = partRect(card, row, Part::status);
  const QString status = j.getStatus([this](const QString& s) { return ctx_.translator().translate(s); });
  p->drawText(statusRect, Qt::AlignLeft | Qt::AlignVCenter,
              p->fontMetrics().elidedText(status, Qt::ElideRight, statusRect.width()));
  // The progress bar of a running transfer: white text over the filled part.
  const QRect bar = partRect(card, row, Part::progress);
  if (!bar.isNull()) {
    // A total below 1 counts as no progress, which avoids a division by zero, and the clamp keeps
    // the fill inside the bar when more bytes are counted than the total. For example, 50 of 200
    // bytes gives 0.25.
    const double fraction =
        j.totalSize < 1 ? 0.0 : std::clamp(static_cast<double>(j.finishedSize) / static_cast<double>(j.totalSize), 0.0, 1.0);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(0x80, 0x80, 0x80, 0x40));
    p->drawRoundedRect(bar, 4, 4);
    const QRect filled(bar.left(), bar.top(), static_cast<int>(bar.width() * fraction), bar.height());
    if (filled.width() > 0) {
      p->setBrush(kBlue);
      p->drawRoundedRect(filled, 4, 4);
    }
    const QString label = progressText(jobs_, row);
    // The same label is drawn twice at the same place, clipped first to the filled part in white
    // and then to the rest in the text colour, so a letter on the border changes colour midway.
    // With a bar 223 wide from x 38 at 0.25, the first clip is 55 pixels wide up to x 92 and the
    // second takes the other 168 from x 93. At zero progress the second clip covers the whole bar.
    p->setClipRect(filled);
    p->setPen(Qt::white);
    p->drawText(bar, Qt::AlignCenter, label);
    p->setClipRect(QRect(filled.right() + 1, bar.top(), bar.right() - filled.right(), bar.height()));
    p->setPen(text);
    p->drawText(bar, Qt::AlignCenter, label);
    p->setClipping(false);
  }
  if (QRect r = partRect(card, row, Part::resume); !r.isNull())
    p->drawPixmap(r.topLeft() + QPoint(2, 2), materialPixmap(0xE037, 20, text));
  p->drawPixmap(partRect(card, row, Part::remove).topLeft() + QPoint(2, 2), materialPixmap(0xE872, 20, text));
  p->restore();
}

// Checks the state again even though the button is shown only on paused cards, since the method
// can be called with any row. A row out of range or a job in another state is ignored.
void JobCardDelegate::pressResume(int row) {
  if (row < 0 || row >= static_cast<int>(jobs_.jobTable().size())) return;
  const JobProgress& j = jobs_.jobTable().at(static_cast<std::size_t>(row));
  if (j.state != JobState::paused) return;
  jobs_.resumeJob(j.id);
}

void JobCardDelegate::pressDelete(int row) {
  if (row < 0 || row >= static_cast<int>(jobs_.jobTable().size())) return;
  // The id is copied out before the removal, because the row number and any reference into the
  // table no longer name this job afterwards.
  const int32_t id = jobs_.jobTable().at(static_cast<std::size_t>(row)).id;
  // The card goes at once; the core is told afterwards.
  jobs_.jobTable().removeAt(static_cast<std::size_t>(row));
  detach(jobs_.cancelJob(id), &ctx_.log(), "cancel job");
}

// Acts on the release of the left button, not on the press. Returning true marks the event as
// handled; after a delete the index is stale, so the method returns at once without using it
// again.
bool JobCardDelegate::editorEvent(QEvent* e, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
  if (e->type() != QEvent::MouseButtonRelease) return false;
  auto* m = static_cast<QMouseEvent*>(e);
  if (m->button() != Qt::LeftButton) return false;
  const QPoint at = m->position().toPoint();
  if (partRect(option.rect, index.row(), Part::resume).contains(at)) {
    pressResume(index.row());
    return true;
  }
  if (partRect(option.rect, index.row(), Part::remove).contains(at)) {
    pressDelete(index.row());
    return true;
  }
  return false;
}

// Shows the full text of whatever part is under the pointer, which matters for the path and the
// status because painting may shorten both. Between the parts no tip is set and false is returned.
bool JobCardDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  const int row = index.row();
  if (row < 0 || row >= static_cast<int>(jobs_.jobTable().size())) return false;
  JobProgress j = jobs_.jobTable().at(static_cast<std::size_t>(row));
  QString tip;
  if (partRect(option.rect, row, Part::path).contains(e->pos()))
    tip = QString::fromStdString(j.path);
  else if (partRect(option.rect, row, Part::status).contains(e->pos()))
    tip = j.getStatus([this](const QString& s) { return ctx_.translator().translate(s); });
  else if (partRect(option.rect, row, Part::resume).contains(e->pos()))
    tip = ctx_.translator().translate("Resume");
  else if (partRect(option.rect, row, Part::remove).contains(e->pos()))
    tip = ctx_.translator().translate("Delete");
  if (tip.isEmpty()) return false;
  // Plain text: a path is never markup.
  QToolTip::showText(e->globalPos(), "<qt>" + tip.toHtmlEscaped() + "</qt>", view);
  return true;
}

// ---- FileDropArea ----

FileDropArea::FileDropArea(QWidget* content, std::function<void(QStringList)> onDrop, QWidget* parent)
    : QWidget(parent), onDrop_(std::move(onDrop)) {
  setAcceptDrops(true);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(content);
}

void FileDropArea::dragEnterEvent(QDragEnterEvent* e) {
  // Without accepting here and in the move handler, Qt would not deliver the drop. Any URL is
  // enough at this stage; local files are picked out only when the drop arrives.
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void FileDropArea::dragMoveEvent(QDragMoveEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void FileDropArea::dropEvent(QDropEvent* e) {
  QStringList paths;
  // URLs that are not local files are left out, so the callback can receive an empty list and has
  // to cope with it.
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) paths << u.toLocalFile();
  e->acceptProposedAction();
  if (onDrop_) onDrop_(paths);
}

// ---- FileManagerPage ----

FileManagerPage::FileManagerPage(InstanceContext& ctx, FileManagerPageArgs args, QWidget* parent)
    : QWidget(parent), ctx_(ctx), args_(std::move(args)) {
  setObjectName("FileManagerPage:" + args_.id);
  // A fresh key for each page, so that closing one page gives up its own hold on the wakelock and
  // not that of another page, even one for the same peer.
  wakeKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  content_->setObjectName("FileManagerContent");
  outer->addWidget(content_);
  // Must exist before start(), which wires the session's environment to it, and start() must run
  // before the panes are made, because they take their controllers from ffi_.
  dialogs_ = std::make_shared<OverlayDialogManager>(ctx_);
  start();

  auto* row = new QHBoxLayout(content_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  file_model::FileModel& files = ffi_->fileModel();
  local_ = new FileManagerView(ctx_, files.localController(), ffi_, dialogs_.get());
  remote_ = new FileManagerView(ctx_, files.remoteController(), ffi_, dialogs_.get());
  std::weak_ptr<bool> alive = alive_;
  // The callback holds only a weak reference to the page's alive_ flag, and a drop reported after
  // the page is gone is ignored.
  auto* localDrop = new FileDropArea(local_, [this, alive](QStringList p) {
    if (!alive.expired()) handleDragDone(p, false);
  });
  localDrop->setObjectName("LocalDropArea");
  auto* remoteDrop = new FileDropArea(remote_, [this, alive](QStringList p) {
    if (!alive.expired()) handleDragDone(p, true);
  });
  remoteDrop->setObjectName("RemoteDropArea");
  row->addWidget(localDrop, 3);
  row->addWidget(remoteDrop, 3);
  row->addWidget(buildJobList(), 2);

  // The page's own dialog layer keeps the session's dialogs inside the page.
  dialogs_->setOverlayState(OverlayLayer::install(content_));
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    // Emits the table's own reset signal when the application becomes active again. The list model
    // answers with a model reset, which redraws the cards and chooses again between list and
    // placeholder.
    if (s == Qt::ApplicationActive && ffi_) Q_EMIT ffi_->fileModel().jobController().jobTable().tableReset();
  });

  QPointer<FileManagerPage> self(this);
  // Queued so that it runs from the event loop, after the constructor has returned and its caller
  // has finished with the new page. The QPointer covers a page deleted before then.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        // "Connecting..." until the peer's information arrives; Cancel closes the selected tab.
        // Information that came before the first frame has already ended the wait.
        InstanceContext* c = &self->ctx_;
        if (self->ffi_ && self->ffi_->ffiModel().cachedPeerData.peerInfo.empty())
          self->dialogs_->showLoading("Connecting...", [c] { closeConnection(*c); });
        if (self->args_.tabController && self->args_.tabController->onTabSelected)
          self->args_.tabController->onTabSelected(self->args_.id);
      },
      Qt::QueuedConnection);
}

void FileManagerPage::start() {
  SessionEnv env;
  env.log = &ctx_.log();
  env.renderTextures = false;
  env.timers = &ctx_.timers();
  // Comes before the window kind and the overwrite dialog are set, so that the values chosen by
  // this page are the ones that stand. All of env must be ready before it is moved into the FFI
  // below.
  wireSessionEnv(ctx_, *dialogs_, env);
  env.window.kind = SessionWindow::Kind::fileTransfer;
  OverlayDialogManager* m = dialogs_.get();
  std::weak_ptr<bool> dialogsAlive = dialogs_->aliveToken();
  // Keeps a plain pointer to the dialog manager and checks the token before using it. If the
  // manager has gone, the question is answered with no value instead of a dialog.
  env.showOverwriteDialog = [m, dialogsAlive](file_model::OverwriteDialogRequest r, std::function<void(bool)> remember)
      -> QCoro::Task<std::optional<bool>> {
    if (dialogsAlive.expired()) co_return std::nullopt;
    auto shown = showFileConfirmDialog(*m, std::move(r), std::move(remember));
    co_return co_await shown;
  };
  ffi_ = std::make_shared<FFI>(ctx_.platformFFI(), QUuid::createUuid(), args_.id.toStdString(), std::move(env));
  if (auto s = ffi_->fileModel().session()) {
    bindFileOperationDialogs(*s, *dialogs_);
    std::weak_ptr<SessionParent> parent = ffi_->parent();
    // Looks the version up at each call, so it reflects what the peer has reported by then. The
    // weak pointer means this callback does not keep the session's parent alive; once that is gone
    // the version is empty.
    s->peerVersion = [parent] {
      auto p = parent.lock();
      return p ? p->ffiModel.pi.version : std::string();
    };
  }
  StartOptions o;
  o.isFileTransfer = true;
  o.password = args_.password;
  o.isSharedPassword = args_.isSharedPassword;
  o.forceRelay = args_.forceRelay;
  o.connToken = args_.connToken;
  ffi_->start(args_.id.toStdString(), std::move(o));
  // Shared with the registry under the peer's tag, so the registry holds the session too until
  // closeSession removes it.
  ctx_.registry().put<FFI>(ffi_, registryTagOf(args_.id));
  ctx_.wakelock().enable(wakeKey_);
  ctx_.log().print("File manager page init success with id " + args_.id);
}

FileManagerPage::~FileManagerPage() {
  *alive_ = false;
  // Cut before ffi_ is moved out, so a change of application state cannot reach a page that is
  // being torn down.
  disconnect(qGuiApp, nullptr, this, nullptr);
  if (!ffi_) return;
  // The views go with the page; the session closes after them, in its own order.
  detach(closeSession(&ctx_, std::move(ffi_), dialogs_, args_.id, wakeKey_), &ctx_.log(), "closing the file transfer");
}

// Uses nothing of the page: everything it needs comes in as parameters, since the page may be
// destroyed while the task waits. The file model is closed before the session it works through. A
// failure that is logged does not stop the next step, while a cancellation is passed on to the
// caller.
QCoro::Task<> FileManagerPage::closeSession(InstanceContext* ctx, std::shared_ptr<FFI> ffi,
                                            std::shared_ptr<OverlayDialogManager> dialogs, QString id, QString wakeKey) {
  try {
    auto closed = ffi->fileModel().close();
    co_await closed;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx->log().print(QString("Failed to close the file model: ") + e.what());
  }
  try {
    auto closed = ffi->close();
    co_await closed;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    ctx->log().print(QString("Failed to close the session: ") + e.what());
  }
  dialogs->dismissAll();
  ctx->wakelock().disable(wakeKey);
  // Removes the entry only if it is still this session. A page opened meanwhile for the same peer
  // has put its own session under the same tag, and that one must stay.
  if (ctx->registry().tryFind<FFI>(registryTagOf(id)) == ffi) ctx->registry().remove<FFI>(registryTagOf(id));
  // The session's reference is given up before the dialog manager's, because the session's
  // callbacks point to that manager.
  ffi.reset();
  dialogs.reset();
}

QWidget* FileManagerPage::buildJobList() {
  auto* box = new QWidget(content_);
  box->setObjectName("JobList");
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(4, 4, 4, 4);
  jobStack_ = new QStackedWidget(box);
  v->addWidget(jobStack_);

  auto* empty = new QWidget(jobStack_);
  empty->setObjectName("NoTransfers");
  auto* ev = new QVBoxLayout(empty);
  ev->addStretch(1);
  auto* picture = new QLabel(empty);
  picture->setAlignment(Qt::AlignCenter);
  picture->setPixmap(materialPixmap(0xE8D4, 64, QColor(0x8E, 0x8E, 0x93)));
  ev->addWidget(picture);
  auto* text = new QLabel(ctx_.translator().translate("No transfers in progress"), empty);
  text->setObjectName("NoTransfersText");
  text->setAlignment(Qt::AlignCenter);
  ev->addWidget(text);
  ev->addStretch(1);
  // The order of the two addWidget calls fixes the stack's indices: 0 is this placeholder, 1 the
  // list. Both the switch below and showsPlaceholder() depend on it.
  jobStack_->addWidget(empty);

  file_model::JobController& jobs = ffi_->fileModel().jobController();
  jobList_ = new QListView(jobStack_);
  jobList_->setObjectName("JobListView");
  jobModel_ = new JobListModel(jobs.jobTable(), jobList_);
  delegate_ = new JobCardDelegate(ctx_, jobs, jobList_);
  jobList_->setModel(jobModel_);
  jobList_->setItemDelegate(delegate_);
  jobList_->setUniformItemSizes(true);
  jobList_->setSelectionMode(QAbstractItemView::NoSelection);
  jobList_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  jobList_->setMouseTracking(true);
  jobList_->setFrameShape(QFrame::NoFrame);
  jobStack_->addWidget(jobList_);
  // Runs after each insertion, removal or reset of the model, and once directly below, because no
  // signal has come yet to choose the first view.
  auto apply = [this] { jobStack_->setCurrentIndex(jobModel_->rowCount() == 0 ? 0 : 1); };
  connect(jobModel_, &QAbstractItemModel::rowsInserted, this, apply);
  connect(jobModel_, &QAbstractItemModel::rowsRemoved, this, apply);
  connect(jobModel_, &QAbstractItemModel::modelReset, this, apply);
  apply();
  return box;
}

bool FileManagerPage::showsPlaceholder() const { return jobStack_ && jobStack_->currentIndex() == 0; }

void FileManagerPage::handleDragDone(const QStringList& paths, bool onRemotePane) {
  // Only drops on the remote pane send anything; a drop on the local pane ends here, as does an
  // empty list.
  if (!onRemotePane || !ffi_ || paths.isEmpty()) return;
  file_model::FileController& local = ffi_->fileModel().localController();
  file_model::SelectedItems items(true);
  std::vector<file_model::Entry> entries;
  for (const QString& p : paths) {
    const std::string path = p.toStdString();
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is sent as a folder and a link to a file
    // has the size of its target. The entries are only collected in this loop, which is why
    // leaving it early sends nothing.
    if (::stat(path.c_str(), &st) != 0) {
      // One unreadable item abandons the whole drop.
      ctx_.log().print("Failed to read the dropped path " + p + ", nothing of the drop is sent");
      return;
    }
    file_model::Entry e;
    const bool dir = S_ISDIR(st.st_mode);
    // A folder travels as a folder, with what is inside it.
    e.entryType = dir ? 0 : 4;
    e.modifiedTime = 0;
    const auto slash = path.rfind('/');
    // The name is what follows the last slash: "/home/docs/a.txt" gives "a.txt". A path without a
    // slash is used whole.
    e.name = slash == std::string::npos ? path : path.substr(slash + 1);
    e.path = path;
    e.size = dir ? 0 : static_cast<int64_t>(st.st_size);
    entries.push_back(std::move(e));
  }
  items.selectAll(entries);
  // The destination is the folder data the remote pane holds at the moment of the drop. Sending
  // then runs detached, with the log given for its errors.
  auto target = ffi_->fileModel().remoteController().directoryData();
  auto sent = local.sendFiles(items, std::move(target));
  detach(std::move(sent), &ctx_.log(), "send dropped files");
}

}  // namespace korvane
