/*
 * Shows one side of a file transfer, local or remote, as a path bar, tool buttons and a
 * three-column list. The pane's FileController holds the folder, sorting, options and selection;
 * the view changes them and redraws from their listeners, so the model, crumbs and buttons follow
 * the controller rather than each other. Mouse input reaches the list through eventFilter, which
 * turns it into selection, opening or menus. The header stores no widths or sort order and reads
 * both from the view through callbacks. Coroutines and menus can outlive the view, so they check
 * alive_ or a QPointer after each wait.
 */
#include "desktop/pages/file_manager_view.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "common/helpers.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "consts/consts.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/pictures.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/style.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using file_model::Entry;
using file_model::PathUtil;
using file_model::SortBy;

namespace {

namespace Glyph {
// Code points from Unicode's private use area, drawn by materialIcon and materialPixmap. They all
// lie below 0x10000, so one char16_t holds each.
constexpr char16_t arrowBack = 0xE5C4;
constexpr char16_t arrowUpward = 0xE5D8;
constexpr char16_t search = 0xE8B6;
constexpr char16_t close = 0xE5CD;
constexpr char16_t refresh = 0xE5D5;
constexpr char16_t home = 0xE88A;
constexpr char16_t newFolder = 0xE2CC;
constexpr char16_t trash = 0xE872;
constexpr char16_t more = 0xE5D4;
constexpr char16_t arrowForward = 0xE5C8;
constexpr char16_t chevronRight = 0xE5CC;
constexpr char16_t expandMore = 0xE5CF;
constexpr char16_t folder = 0xE2C7;
constexpr char16_t file = 0xE24D;
constexpr char16_t computer = 0xE30A;
constexpr char16_t drive = 0xE1DB;
}  // namespace Glyph

const QColor kBlue(0x00, 0x71, 0xFF);

QString ttr(InstanceContext& ctx, const QString& s) { return ctx.translator().translate(s); }

// Opens a folder of the pane; its outcome is the pane's.
QCoro::Task<> openPath(file_model::FileController* pane, std::string path) {
  auto opened = pane->openDirectory(std::move(path));
  co_await opened;
}

// Milliseconds from the instance's timers; checkDoubleClick measures the gap between two clicks
// with them.
int64_t nowMs(InstanceContext& ctx) { return ctx.timers().wallMs(); }

// Draws the outline of the context entry's row.
class FileRowDelegate : public QStyledItemDelegate {
 public:
  FileRowDelegate(FileTableModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    // Without the focus state the base class draws no focus rectangle around a single cell; the
    // selection is shown by row colours instead.
    o.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(p, o, index);
    const auto& ctx = model_.contextEntry();
    if (!ctx || index.row() >= static_cast<int>(model_.listed().size())) return;
    // Compared by path, because the context entry is a copy and its row can change when the list
    // is sorted or filtered.
    if (model_.listed()[static_cast<std::size_t>(index.row())].path != ctx->path) return;
    p->save();
    p->setPen(QPen(kBlue, 1));
    QRect r = option.rect.adjusted(0, 0, -1, -1);
    // Every cell of the row draws its top and bottom edge, column 0 adds the left edge and column
    // 2 the right one. Together the three cells make one frame around the row.
    p->drawLine(r.topLeft(), r.topRight());
    p->drawLine(r.bottomLeft(), r.bottomRight());
    if (index.column() == 0) p->drawLine(r.topLeft(), r.bottomLeft());
    if (index.column() == 2) p->drawLine(r.topRight(), r.bottomRight());
    p->restore();
  }

 private:
  FileTableModel& model_;
};

}  // namespace

// ---- FileTableModel ----

FileTableModel::FileTableModel(file_model::FileController& pane, QObject* parent)
    : QAbstractTableModel(parent), pane_(pane) {
  reload();
}

int FileTableModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent has zero rows; Qt expects this of a table model.
  return parent.isValid() ? 0 : static_cast<int>(listed_.size());
}

int FileTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QString FileTableModel::modifiedText(const Entry& e) {
  // A drive shows a blank instead of a date.
  if (e.isDrive()) return " ";
  return e.lastModified().toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + "   ";
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(listed_.size())) return {};
  const Entry& e = listed_[static_cast<std::size_t>(index.row())];
  // The selection belongs to the pane and is matched by path. This scan runs for each role of each
  // cell painted, so its cost grows with the size of the selection.
  const bool selected = [&] {
    for (const Entry& s : pane_.selectedItems().items())
      if (s.path == e.path) return true;
    return false;
  }();
  auto text = [&]() -> QString {
    switch (index.column()) {
      case name: return QString::fromStdString(e.name);
      case modified: return modifiedText(e);
      // Entries with an entryType below 4 have no size text; the icon choice below uses the same
      // limit to tell folders from files.
      default: return e.entryType < 4 ? QString() : readableFileSize(static_cast<double>(e.size));
    }
  };
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == name ? nonBreaking(QString::fromStdString(e.name)) : text();
    // Tooltips would take a name like "<b>x</b>" as markup: always rich text, escaped.
    case Qt::ToolTipRole: return QString("<qt>") + text().toHtmlEscaped() + "</qt>";
    case Qt::DecorationRole: {
      if (index.column() != name) return {};
      const QColor c = selected ? QColor(Qt::white) : QColor(0x8E, 0x8E, 0x93);
      const char16_t g = e.isDrive() ? Glyph::drive : e.entryType < 4 ? Glyph::folder : Glyph::file;
      // A selected row gets a white icon that stands out on the blue. Otherwise folders are amber,
      // while drives and files are grey.
      return materialIcon(g, 20, e.entryType < 4 && !e.isDrive() && !selected ? QColor(0xF4, 0xB4, 0x00) : c);
    }
    case Qt::BackgroundRole:
      if (selected) return QBrush(kBlue);
      return {};
    case Qt::ForegroundRole:
      if (!selected) return {};
      // On a selected row the date and size are white at alpha 178 of 255, about 70 percent, so
      // the name stands out.
      return QBrush(index.column() == name ? QColor(Qt::white) : QColor(255, 255, 255, 178));
    case Qt::UserRole: return QString::fromStdString(e.path);
    default: return {};
  }
}

void FileTableModel::setSearchText(const QString& text) {
  // An unchanged text must not reset the model, since a reset discards the view's indexes and
  // scroll state for nothing.
  if (text == search_) return;
  search_ = text;
  reload();
}

// Copies the pane's entries that contain the search text into listed_. The match is case-sensitive
// and may lie anywhere in the name: "Doc" finds "MyDocs" but not "mydocs". An empty text lists
// everything. Row numbers refer to listed_, so they differ from positions in the directory while a
// filter hides entries.
void FileTableModel::reload() {
  beginResetModel();
  listed_.clear();
  const std::string needle = search_.toStdString();
  for (const Entry& e : pane_.directory.value().entries)
    if (needle.empty() || e.name.find(needle) != std::string::npos) listed_.push_back(e);
  endResetModel();
}

void FileTableModel::repaintRows() {
  // An empty list has no first or last index to report.
  if (listed_.empty()) return;
  // Selection and context entry live outside the rows, so Qt cannot notice their changes; the
  // whole table is reported as changed.
  Q_EMIT dataChanged(index(0, 0), index(static_cast<int>(listed_.size()) - 1, 2));
}

// Returns -1 for an entry that the filter hides or that belongs to another folder.
int FileTableModel::rowOf(const Entry& e) const {
  for (std::size_t i = 0; i < listed_.size(); ++i)
    if (listed_[i].path == e.path) return static_cast<int>(i);
  return -1;
}

void FileTableModel::setContextEntry(std::optional<Entry> e) {
  context_ = std::move(e);
  // Repainting all rows removes the outline from the former entry and draws it on the new one.
  repaintRows();
}

// ---- FileListHeader ----

FileListHeader::FileListHeader(QWidget* parent) : QWidget(parent) {
  setObjectName("FileListHeader");
  setFixedHeight(kFileHeaderHeight);
  setMouseTracking(true);
}

// Adds up the widths of columns 0 to i. With widths of 100 and 120, divider 0 lies at x = 100 and
// divider 1 at x = 220. Returns -1 while the view has not set its widths yet.
int FileListHeader::dividerX(int i) const {
  std::vector<double> w = widths ? widths() : std::vector<double>{};
  if (w.size() < 3) return -1;
  double x = 0;
  for (int k = 0; k <= i; ++k) x += w[static_cast<std::size_t>(k)];
  return static_cast<int>(std::lround(x));
}

void FileListHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  std::vector<double> w = widths ? widths() : std::vector<double>{};
  if (w.size() < 3) return;
  const char* labels[] = {"Name", "Modified", "Size"};
  // Column -1 matches none of the three, so no arrow is drawn.
  auto [sortColumn, ascending] = sortState ? sortState() : std::pair<int, bool>{-1, true};
  double x = 0;
  for (int i = 0; i < 3; ++i) {
    // The last column takes whatever width is left, as the table's stretched last section does, so
    // the header stays aligned with the cells.
    const double width = i == 2 ? std::max(0.0, this->width() - x) : w[static_cast<std::size_t>(i)];
    QRect r(static_cast<int>(x) + 4, 0, static_cast<int>(width) - 8, height());
    p.setPen(palette().color(QPalette::WindowText));
    // The translated label is a dynamic property stored under the English name; without one, the
    // English name itself is drawn.
    QString label = property(labels[i]).toString();
    if (label.isEmpty()) label = labels[i];
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, label);
    if (i == sortColumn) {
      // The arrow follows the label at a gap of 4 pixels, so its place depends on the length of
      // the translated text.
      const int tx = r.left() + p.fontMetrics().horizontalAdvance(label) + 4;
      p.drawPixmap(tx, (height() - 14) / 2,
                   materialPixmap(ascending ? char16_t(0xE5D8) : char16_t(0xE5DB), 14,
                                  palette().color(QPalette::WindowText)));
    }
    x += width;
    if (i < 2) {
      p.setPen(QColor(0x80, 0x80, 0x80, 0x60));
      p.drawLine(static_cast<int>(x), 4, static_cast<int>(x), height() - 4);
    }
  }
}

void FileListHeader::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = -1;
  // A press within 4 pixels of a divider starts a drag. The loop does not stop at a hit, so where
  // both dividers are in reach the right one wins.
  for (int i = 0; i < 2; ++i)
    if (std::abs(e->position().x() - dividerX(i)) <= 4) dragging_ = i;
  lastX_ = e->position().x();
  moved_ = false;
}

void FileListHeader::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ < 0 || !(e->buttons() & Qt::LeftButton)) return;
  const double dx = e->position().x() - lastX_;
  // onDrag receives the step since the last move, not the distance from the press. The position
  // advances even if the view refuses the step.
  lastX_ = e->position().x();
  moved_ = true;
  if (onDrag) onDrag(dragging_, dx);
  update();
}

void FileListHeader::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // moved_ is set only during a divider drag, so a press that wanders a little between the
  // dividers still counts as a tap.
  const bool tap = dragging_ < 0 && !moved_;
  dragging_ = -1;
  if (!tap || !onTap) return;
  const double x = e->position().x();
  // With dividers at 100 and 220, a tap at 150 fails the first test, passes the second and yields
  // column 1; at 220 or beyond it stays 2.
  int column = 2;
  if (x < dividerX(0))
    column = 0;
  else if (x < dividerX(1))
    column = 1;
  onTap(column);
}

// ---- FileManagerView ----

FileManagerView::FileManagerView(InstanceContext& ctx, file_model::FileController& pane, std::shared_ptr<FFI> ffi,
                                 OverlayDialogManager* dialogs, QWidget* parent)
    : QWidget(parent), ctx_(ctx), pane_(pane), ffi_(std::move(ffi)), dialogs_(dialogs),
      dialogsAlive_(dialogs ? dialogs->aliveToken() : std::weak_ptr<bool>()), typeAhead_(ctx.timers()) {
  // The dialog manager is held as a plain pointer and may be null; dialogsAlive_ tells whether it
  // still exists and has to be checked before each use.
  setObjectName(pane.isLocal ? "FileManagerView:local" : "FileManagerView:remote");
  model_ = new FileTableModel(pane_, this);
  // The first click of a pane never completes a double click.
  lastClickTime_ = nowMs(ctx_) - ctx_.bind().getDoubleClickTime() - 1000;
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(4, 4, 4, 4);
  v->setSpacing(4);
  v->addWidget(buildHeadTools());

  header_ = new FileListHeader(this);
  // The header has no translator, so it gets its labels as properties named after the English
  // texts that its paint code looks up.
  header_->setProperty("Name", ttr(ctx_, "Name"));
  header_->setProperty("Modified", ttr(ctx_, "Modified"));
  header_->setProperty("Size", ttr(ctx_, "Size"));
  header_->widths = [this] { return widths_; };
  header_->onDrag = [this](int d, double dx) { onDrag(d, dx); };
  header_->onTap = [this](int c) { headerTap(c); };
  header_->sortState = [this]() -> std::pair<int, bool> {
    switch (pane_.sortBy.value()) {
      case SortBy::name: return {0, pane_.sortAscending};
      case SortBy::modified: return {1, pane_.sortAscending};
      case SortBy::size: return {2, pane_.sortAscending};
      // Any other sort order belongs to no column, so the header shows no arrow.
      default: return {-1, true};
    }
  };
  v->addWidget(header_);

  table_ = new QTableView(this);
  table_->setObjectName("FileList");
  table_->setModel(model_);
  table_->setItemDelegate(new FileRowDelegate(*model_, table_));
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(kFileRowHeight);
  // applyColumns sets two widths only; the third column fills the rest through this setting.
  table_->horizontalHeader()->setStretchLastSection(true);
  // Qt's own selection is off because the pane's SelectedItems is the selection; the model paints
  // it and primaryClick changes it.
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideRight);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setFocusPolicy(Qt::StrongFocus);
  table_->setMouseTracking(true);
  // A scroll area gets its mouse events on the viewport, so the filter has to sit there and not on
  // the table.
  table_->viewport()->installEventFilter(this);
  table_->viewport()->setMouseTracking(true);
  v->addWidget(table_, 1);
  new ListSearchActionListener(
      table_, typeAhead_, [this](const QString& t) { onSearch(t); }, [this](const QString& t) { onNext(t); });

  // A new folder refreshes the rows before the crumbs. The search text is kept in the model, so it
  // filters the new folder too.
  pane_.directory.listen(this, [this] {
    model_->reload();
    buildBread();
    breadCrumbScrollToEnd();
  });
  // The options tell whether the side runs Windows, which decides how a path is split into crumbs.
  pane_.options.listen(this, [this] { buildBread(); });
  pane_.sortBy.listen(this, [this] { header_->update(); });
  // This listener covers selection changes from every source, such as menus, type-ahead or a
  // finished delete.
  pane_.selectedItems().listen(this, [this] {
    model_->repaintRows();
    applyButtons();
  });
  status_.listen(this, [this] { applyMode(); });
  // The listeners react to changes, so the first state of the path bar, crumbs and buttons is
  // applied by hand.
  applyMode();
  buildBread();
  applyButtons();
  detach(loadPlatform(), &ctx_.log(), "session_get_platform");
}

FileManagerView::~FileManagerView() {
  *alive_ = false;
  // A crumb scroll may still be pending; cancelling keeps its callback from firing for a view that
  // is gone.
  crumbTimer_.cancel();
}

void FileManagerView::log(const QString& line) { ctx_.log().print(line); }

// Makes a flat icon button and records it in buttons_. The untranslated phrase becomes its object
// name, which button() searches for, so lookups work in every language. A button without an action
// starts disabled.
QToolButton* FileManagerView::toolButton(char16_t glyph, const QString& phrase, std::function<void()> action) {
  auto* b = new QToolButton(this);
  b->setObjectName(phrase.isEmpty() ? QStringLiteral("IdleClose") : phrase);
  b->setIcon(materialIcon(glyph, 20, palette().color(QPalette::WindowText)));
  b->setIconSize({20, 20});
  b->setAutoRaise(true);
  if (!phrase.isEmpty()) b->setToolTip(ttr(ctx_, phrase));
  // A click must not take the keyboard focus from the list, which needs it for type-ahead search.
  b->setFocusPolicy(Qt::NoFocus);
  if (action)
    connect(b, &QToolButton::clicked, this, [action] { action(); });
  else
    b->setEnabled(false);
  buttons_.push_back(b);
  return b;
}

QToolButton* FileManagerView::button(const QString& phrase) const {
  for (QToolButton* b : buttons_)
    if (b->objectName() == phrase) return b;
  // Callers have to handle null, because a name that was never registered finds nothing.
  return nullptr;
}

QString FileManagerView::sideLabel() const { return sideText_ ? sideText_->text() : QString(); }

QWidget* FileManagerView::buildHeadTools() {
  auto* box = new QWidget(this);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(4);

  // Row 1: the side's platform and name.
  auto* row1 = new QHBoxLayout;
  badge_ = new QLabel(box);
  badge_->setObjectName("PlatformBadge");
  badge_->setFixedSize(50, 50);
  badge_->setAlignment(Qt::AlignCenter);
  // A placeholder that loadPlatform replaces with the platform's picture; it stays if no platform
  // name arrives.
  badge_->setText(QString::fromUtf8("\u231B"));
  row1->addWidget(badge_);
  sideText_ = new QLabel(ttr(ctx_, pane_.isLocal ? "Local Computer" : "Remote Computer"), box);
  sideText_->setObjectName("SideLabel");
  sideText_->setFont(scaledFont(sideText_->font(), 1.2));
  row1->addWidget(sideText_);
  row1->addStretch(1);
  v->addLayout(row1);

  // Row 2: navigation.
  auto* row2 = new QHBoxLayout;
  row2->setSpacing(2);
  row2->addWidget(toolButton(Glyph::arrowBack, "Back", [this] {
    // The selected entries belong to the folder being left, so they are dropped before the pane
    // moves on.
    pane_.selectedItems().clear();
    pane_.goBack();
  }));
  row2->addWidget(toolButton(Glyph::arrowUpward, "Parent directory", [this] {
    pane_.selectedItems().clear();
    pane_.goToParentDirectory();
  }));
  row2->addWidget(buildPathBar(), 1);
  searchButton_ = toolButton(Glyph::search, "Search", [this] {
    // The mode comes first because applyMode brings the text field's page to the front; the focus
    // then goes to a visible field.
    setLocationStatus(LocationStatus::fileSearchBar);
    pathField_->setFocus(Qt::OtherFocusReason);
  });
  // Search, idle close and clear share one place in the row, and applyMode shows the one that fits
  // the mode. This one does nothing when clicked; it fills the place while a path is being typed.
  idleClose_ = toolButton(Glyph::close, QString(), {});
  clearButton_ = toolButton(Glyph::close, "Clear", [this] {
    // The filter is emptied before the crumbs return, so the list is whole again when the field
    // disappears.
    onSearchText(QString());
    setLocationStatus(LocationStatus::bread);
  });
  row2->addWidget(searchButton_);
  row2->addWidget(idleClose_);
  row2->addWidget(clearButton_);
  row2->addWidget(toolButton(Glyph::refresh, "Refresh File", [this] { detach(openPath(&pane_, "."), &ctx_.log(), "refresh"); }));
  v->addLayout(row2);

  // Row 3: actions; Send and Receive face each other across the middle.
  auto* row3 = new QHBoxLayout;
  row3->setSpacing(2);
  auto* transfer = new QToolButton(box);
  transfer->setObjectName(pane_.isLocal ? "Send" : "Receive");
  transfer->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  transfer->setText(ttr(ctx_, pane_.isLocal ? "Send" : "Receive"));
  // Right-to-left direction puts the icon after the text, so the arrow of Send points away from
  // the local pane and that of Receive stands before its text.
  transfer->setLayoutDirection(pane_.isLocal ? Qt::RightToLeft : Qt::LeftToRight);
  transfer->setIcon(materialIcon(pane_.isLocal ? Glyph::arrowForward : Glyph::arrowBack, 18, Qt::white));
  transfer->setFocusPolicy(Qt::NoFocus);
  connect(transfer, &QToolButton::clicked, this, [this] { sendSelection(); });
  // This button is not made by toolButton, so it is registered by hand; applyButtons would not
  // find it otherwise.
  buttons_.push_back(transfer);
  auto actions = [&] {
    row3->addWidget(toolButton(Glyph::home, "Home", [this] { pane_.goToHomeDirectory(); }));
    row3->addWidget(toolButton(Glyph::newFolder, "Create Folder", [this] { openCreateFolderDialog(); }));
    row3->addWidget(toolButton(Glyph::trash, "Delete", [this] { detach(deleteSelection(), &ctx_.log(), "delete"); }));
    QToolButton* more = toolButton(Glyph::more, "More", {});
    // Created without an action and therefore disabled, then enabled here. Its handler needs the
    // button itself to open the menu at its lower left corner.
    more->setEnabled(true);
    connect(more, &QToolButton::clicked, this, [this, more] {
      openMoreMenu(more->mapTo(this, QPoint(0, more->height())));
    });
    row3->addWidget(more);
  };
  // The order is mirrored, so the transfer button lies at the inner edge of either pane.
  if (pane_.isLocal) {
    actions();
    row3->addStretch(1);
    row3->addWidget(transfer);
  } else {
    row3->addWidget(transfer);
    row3->addStretch(1);
    actions();
  }
  v->addLayout(row3);
  return box;
}

// Builds the bar as a stack of two pages: index 0 holds the crumbs and index 1 the text field
// shared by path entry and search. applyMode selects pages by these numbers, so the order of the
// addWidget calls matters.
QWidget* FileManagerView::buildPathBar() {
  pathBar_ = new QWidget(this);
  pathBar_->setObjectName("PathBar");
  pathBar_->installEventFilter(this);
  pathBar_->setMinimumWidth(60);
  auto* h = new QHBoxLayout(pathBar_);
  h->setContentsMargins(4, 0, 4, 0);
  pathStack_ = new QStackedWidget(pathBar_);
  h->addWidget(pathStack_, 1);

  crumbRow_ = new QWidget(pathStack_);
  crumbRow_->setObjectName("Crumbs");
  auto* ch = new QHBoxLayout(crumbRow_);
  ch->setContentsMargins(0, 0, 0, 0);
  crumbScroll_ = new QScrollArea(crumbRow_);
  crumbScroll_->setObjectName("CrumbScroll");
  crumbScroll_->setFrameShape(QFrame::NoFrame);
  crumbScroll_->setWidgetResizable(true);
  crumbScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  crumbScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  crumbScroll_->setFixedHeight(30);
  crumbScroll_->viewport()->installEventFilter(this);
  ch->addWidget(crumbScroll_, 1);
  auto* roots = new QToolButton(crumbRow_);
  roots->setObjectName("RootsMenu");
  roots->setIcon(materialIcon(Glyph::expandMore, 18, palette().color(QPalette::WindowText)));
  roots->setAutoRaise(true);
  roots->setFocusPolicy(Qt::NoFocus);
  connect(roots, &QToolButton::clicked, this, [this] { detach(openRootsMenu(), &ctx_.log(), "roots menu"); });
  ch->addWidget(roots);
  pathStack_->addWidget(crumbRow_);

  auto* fieldBox = new QWidget(pathStack_);
  auto* fh = new QHBoxLayout(fieldBox);
  fh->setContentsMargins(0, 0, 0, 0);
  prefixIcon_ = new QLabel(fieldBox);
  fh->addWidget(prefixIcon_);
  pathField_ = new QLineEdit(fieldBox);
  pathField_->setObjectName("PathField");
  pathField_->setFrame(false);
  // The filter watches for the loss of focus, which ends path entry.
  pathField_->installEventFilter(this);
  fh->addWidget(pathField_, 1);
  pathStack_->addWidget(fieldBox);
  // textEdited fires for the user's typing but not for setText, so filling the field in applyMode
  // does not start a search.
  connect(pathField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (status_.value() == LocationStatus::fileSearchBar) onSearchText(t);
  });
  connect(pathField_, &QLineEdit::returnPressed, this, [this] {
    detach(openPath(&pane_, pathField_->text().toStdString()), &ctx_.log(), "open path");
  });
  return pathBar_;
}

void FileManagerView::setLocationStatus(LocationStatus s) { status_.set(s); }

void FileManagerView::onSearchText(const QString& text) {
  // A new filter can hide selected rows; clearing first keeps Delete and Send from acting on
  // entries the user no longer sees.
  pane_.selectedItems().clear();
  model_->setSearchText(text);
}

// Brings all widgets of the path bar in line with status_. It runs from the status listener, so
// other code changes the mode through setLocationStatus and leaves these widgets alone.
void FileManagerView::applyMode() {
  const LocationStatus s = status_.value();
  searchButton_->setVisible(s == LocationStatus::bread);
  idleClose_->setVisible(s == LocationStatus::pathLocation);
  clearButton_->setVisible(s == LocationStatus::fileSearchBar);
  if (s == LocationStatus::bread) {
    pathStack_->setCurrentIndex(0);
    return;
  }
  pathStack_->setCurrentIndex(1);
  const QColor c = palette().color(QPalette::WindowText);
  prefixIcon_->setPixmap(materialPixmap(s == LocationStatus::pathLocation ? Glyph::folder : Glyph::search, 18, c));
  // Path entry starts from the current folder's path and search from the text already filtering
  // the list; the cursor goes to the end for further typing.
  pathField_->setText(s == LocationStatus::pathLocation ? QString::fromStdString(pane_.directory.value().path)
                                                        : model_->searchText());
  pathField_->setCursorPosition(pathField_->text().size());
}

// Replaces the whole crumb row with one built from the pane's current path. Each crumb keeps its
// own target path by value, so a click opens the right folder whatever the pane shows by then.
void FileManagerView::buildBread() {
  if (!crumbScroll_) return;
  auto* box = new QWidget;
  box->setObjectName("CrumbBox");
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  const bool windows = pane_.options.value().isWindows;
  const std::string path = pane_.directory.value().path;
  int count = 0;
  auto crumb = [&](const QString& text, std::string target, bool computer) {
    // A separator precedes each crumb except the first. The final count also tells whether there
    // is anything to show.
    if (count++ > 0) {
      auto* sep = new QLabel(box);
      sep->setPixmap(materialPixmap(Glyph::chevronRight, 16, palette().color(QPalette::WindowText)));
      h->addWidget(sep);
    }
    auto* b = new QToolButton(box);
    b->setObjectName("Crumb");
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setText(text);
    if (computer) {
      b->setIcon(materialIcon(Glyph::computer, 16, palette().color(QPalette::WindowText)));
      b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    connect(b, &QToolButton::clicked, this, [this, target] {
      detach(openPath(&pane_, target), &ctx_.log(), "open crumb");
    });
    h->addWidget(b);
  };
  // On Windows "/" stands for the list of drives and gets a single crumb of its own.
  if (windows && path == "/") {
    crumb(ttr(ctx_, "This PC"), "/", true);
  } else {
    std::vector<std::string> parts = PathUtil::split(path, windows);
    std::string acc;
    for (const std::string& p : parts) {
      // The target grows with each part: for a, b and c the crumbs lead to a, then a joined with
      // b, then that joined with c.
      acc = acc.empty() ? p : PathUtil::join(acc, p, windows);
      crumb(QString::fromStdString(p), acc, false);
    }
  }
  h->addStretch(1);
  // setWidget takes ownership of the new box and deletes the former one, so crumbBox_ has to be
  // updated right after it.
  crumbScroll_->setWidget(box);
  crumbBox_ = box;
  // An empty path yields no crumbs and hides the row.
  crumbRow_->setVisible(count > 0);
}

QStringList FileManagerView::crumbTexts() const {
  QStringList out;
  // isVisibleTo asks whether the row would be visible if this view were shown, so the answer does
  // not depend on the window being open. In the text field modes the stack hides the row and the
  // list is empty.
  if (!crumbBox_ || !crumbRow_->isVisibleTo(const_cast<FileManagerView*>(this))) return out;
  for (auto* b : crumbBox_->findChildren<QToolButton*>("Crumb")) out << b->text();
  return out;
}

void FileManagerView::breadCrumbScrollToEnd() {
  std::weak_ptr<bool> alive = alive_;
  // The wait of 200 ms lets the layout take in the new crumbs. The bar's maximum is read when the
  // timer fires; read at once, it could still describe the former path.
  crumbTimer_ = singleShot(ctx_.timers(), 200, [this, alive] {
    // The view may be gone or the mode changed by the time the timer fires.
    if (alive.expired() || status_.value() != LocationStatus::bread || !crumbScroll_) return;
    QScrollBar* bar = crumbScroll_->horizontalScrollBar();
    auto* anim = new QPropertyAnimation(bar, "value", bar);
    anim->setDuration(200);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setEndValue(bar->maximum());
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void FileManagerView::applyButtons() {
  // Enabling depends on valid(), while the strong colour below depends on the selection not being
  // empty; the two conditions are kept apart.
  const bool valid = pane_.selectedItems().valid();
  if (auto* d = button("Delete")) d->setEnabled(valid);
  QToolButton* t = button(pane_.isLocal ? "Send" : "Receive");
  if (!t) return;
  t->setEnabled(valid);
  const bool any = !pane_.selectedItems().items().empty();
  t->setStyleSheet(any ? "QToolButton { background: #0071FF; color: white; border-radius: 6px; padding: 4px 10px; }"
                       : "QToolButton { background: rgba(0,113,255,0.35); color: rgba(255,255,255,0.6); "
                         "border-radius: 6px; padding: 4px 10px; }");
}

QCoro::Task<> FileManagerView::loadPlatform() {
  // Taken before the wait, because no member may be read afterwards until this token has been
  // checked.
  std::weak_ptr<bool> alive = alive_;
  if (!ffi_) co_return;
  auto pending = ctx_.bind().sessionGetPlatform(ffi_->sessionId(), !pane_.isLocal);
  std::string name = co_await std::move(pending);
  if (alive.expired() || name.empty()) co_return;
  platform_ = QString::fromStdString(name);
  QWidget* picture = getPlatformImage(platform_, 50);
  // The picture is rendered into a pixmap once, so the widget that draws it can be deleted
  // straight away.
  QPixmap pm = picture->grab();
  delete picture;
  badge_->setText(QString());
  badge_->setPixmap(pm);
}

// Sets the column widths from the window's width, then scales them with it so that dragged
// proportions survive a resize. A first width of 1000 gives three columns of 115 and a minimum of
// about 38.3. Growing to 1200 multiplies all of them by 1.2, giving 138 and 46.
void FileManagerView::handleColumnProportions(double w) {
  if (!lastWindowWidth_) {
    lastWindowWidth_ = w;
    widths_ = {w * 0.115, w * 0.115, w * 0.115};
    minWidth_ = (w * 0.115) / 3;
  } else if (w != *lastWindowWidth_) {
    const double f = w / *lastWindowWidth_;
    lastWindowWidth_ = w;
    minWidth_ *= f;
    for (double& c : widths_) c *= f;
  }
  applyColumns();
}

void FileManagerView::onDrag(int divider, double dx) {
  if (divider < 0 || divider > 1 || widths_.size() < 3) return;
  double& a = widths_[static_cast<std::size_t>(divider)];
  double& b = widths_[static_cast<std::size_t>(divider) + 1];
  // A step that would push either neighbour down to the minimum is refused as a whole. With two
  // columns of 115 and a minimum of 38.3, a step of 50 gives 165 and 65, while 80 would leave 35
  // and changes nothing. The sum of both columns stays the same, so the other divider does not
  // move.
  if (!(a + dx > minWidth_ && b - dx > minWidth_)) return;
  a = std::max(a + dx, minWidth_);
  b = std::max(b - dx, minWidth_);
  applyColumns();
}

void FileManagerView::applyColumns() {
  // Resize events can arrive before the table exists or the widths are set.
  if (widths_.size() < 3 || !table_) return;
  table_->setColumnWidth(0, static_cast<int>(std::lround(widths_[0])));
  table_->setColumnWidth(1, static_cast<int>(std::lround(widths_[1])));
  header_->update();
}

void FileManagerView::headerTap(int column) {
  const SortBy by = column == 0 ? SortBy::name : column == 1 ? SortBy::modified : SortBy::size;
  // A tap on another column starts ascending; a further tap on the same column flips the
  // direction.
  const bool ascending = pane_.sortBy.value() != by ? true : !pane_.sortAscending;
  pane_.changeSortStyle(by, ascending);
  header_->update();
}

void FileManagerView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Uses the window's width, not the pane's, so both panes of a window get the same starting
  // widths.
  handleColumnProportions(window()->width());
}

// Tells whether this click completes a double click: same path as the last click and less than the
// double-click time apart. With a limit of 500 ms, clicks on one entry at 1000 and 1300 give true.
// Each call records its time, so it must run exactly once per click.
bool FileManagerView::checkDoubleClick(const Entry& e) {
  const int64_t now = nowMs(ctx_);
  const int64_t previous = lastClickTime_;
  lastClickTime_ = now;
  if (lastClickEntry_ && lastClickEntry_->path == e.path && now - previous < ctx_.bind().getDoubleClickTime())
    return true;
  if (!lastClickEntry_ || lastClickEntry_->path != e.path) lastClickEntry_ = e;
  return false;
}

void FileManagerView::primaryClick(int row, Qt::KeyboardModifiers modifiers) {
  const auto& listed = model_->listed();
  if (row < 0 || row >= static_cast<int>(listed.size())) return;
  // A copy, since the calls below change the pane and could replace the list this row comes from.
  const Entry e = listed[static_cast<std::size_t>(row)];
  file_model::SelectedItems& sel = pane_.selectedItems();
  if (checkDoubleClick(e)) {
    detach(openPath(&pane_, e.path), &ctx_.log(), "open entry");
    sel.clear();
    return;
  }
  // Control toggles the entry under the pointer and leaves the others selected.
  if (modifiers & Qt::ControlModifier) {
    bool in = false;
    for (const Entry& s : sel.items()) in = in || s.path == e.path;
    if (in)
      sel.remove(e);
    else
      sel.add(e);
  } else if (modifiers & Qt::ShiftModifier) {
    // Shift selects one unbroken span covering the clicked row and every selected row. With rows 2
    // and 5 selected, a click on 9 selects 2 to 9, and a click on 3 selects 2 to 5.
    int lo = row, hi = row;
    for (const Entry& s : sel.items()) {
      int r = model_->rowOf(s);
      // Selected entries missing from the listed rows have no position and do not widen the span.
      if (r < 0) continue;
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    std::vector<Entry> span(listed.begin() + lo, listed.begin() + hi + 1);
    sel.clear();
    for (const Entry& s : span) sel.add(s);
  } else {
    sel.clear();
    sel.add(e);
  }
  model_->repaintRows();
}

namespace {

// A menu at a point of `context`; `closed` runs when it closes, however it closes.
QCoro::Task<> runMenu(QWidget* context, PopupMenuRoute::ItemsBuilder items, QPointF at,
                      std::function<void(PopupMenuRoute*)> opened, std::function<void()> closed) {
  auto shown = showMenu(context, std::move(items), at, std::nullopt, std::move(opened));
  co_await shown;
  closed();
}

}  // namespace

void FileManagerView::showMenuAt(QPoint at, std::function<std::vector<QWidget*>()> items, double) {
  // The menu may still be open when the view is destroyed, so its callbacks go through a guarded
  // pointer.
  QPointer<FileManagerView> self(this);
  auto builder = [items](const MenuNavigator&) { return items(); };
  auto opened = [self](PopupMenuRoute* r) {
    // Remembered so that navigatorOf can close the menu from within an item.
    if (self) self->menu_ = r;
  };
  auto closed = [self] {
    // Runs for every menu of the view; for those that marked no entry it has nothing to remove.
    if (self) self->model_->setContextEntry(std::nullopt);
  };
  detach(runMenu(this, builder, QPointF(at), opened, closed), &ctx_.log(), "menu");
}

namespace {

QWidget* menuLabel(const QString& text, QWidget* icon = nullptr) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  if (icon) h->addWidget(icon);
  auto* l = new QLabel(text, w);
  // Drive names come from the other side; as plain text, characters such as "<" are shown and not
  // read as markup.
  l->setTextFormat(Qt::PlainText);
  h->addWidget(l, 1);
  return w;
}

// Lets menu items close their own menu. The open menu is looked up at the time of the call,
// because the items are built by the menu that will hold them.
MenuNavigator navigatorOf(const QPointer<FileManagerView>& view) {
  MenuNavigator nav;
  nav.canPop = [view] { return view && view->openMenu(); };
  nav.pop = [view] {
    if (view && view->openMenu()) view->openMenu()->pop();
  };
  return nav;
}

}  // namespace

void FileManagerView::openContextMenu(int row, QPoint at) {
  const auto& listed = model_->listed();
  if (row < 0 || row >= static_cast<int>(listed.size())) return;
  const Entry e = listed[static_cast<std::size_t>(row)];
  // No menu opens for drives, nor when the peer's version is below 1.3.0.
  if (e.isDrive() || !pane_.peerVersionAtLeast("1.3.0")) return;
  model_->setContextEntry(e);
  QPointer<FileManagerView> self(this);
  const bool local = pane_.isLocal;
  showMenuAt(at, [self, e, local, this] {
    MenuNavigator nav = navigatorOf(self);
    auto* item = new PopupMenuItem(
        menuLabel(ttr(ctx_, "Rename")),
        [self, e, local] {
          // Works on the copied entry, not the row number, as the list may have been refreshed
          // while the menu was open.
          if (self) detach(self->pane_.renameAction(e, local), &self->ctx_.log(), "rename");
        },
        nav, std::nullopt, 20);
    item->setObjectName("Rename");
    return std::vector<QWidget*>{item};
  });
}

void FileManagerView::openMoreMenu(QPoint at) {
  QPointer<FileManagerView> self(this);
  showMenuAt(at, [self, this] {
    MenuNavigator nav = navigatorOf(self);
    std::vector<QWidget*> out;
    // The switch takes its state from the pane's options each time the menu is built, and flips it
    // through the pane.
    auto hidden = std::make_shared<MenuEntrySwitchSync>(pane_.options.value().showHidden,
                                                        [self](bool) -> QCoro::Task<> {
                                                          if (self) self->pane_.toggleShowHidden();
                                                          co_return;
                                                        });
    hidden->text = ttr(ctx_, "Show Hidden Files");
    hidden->dismissOnClicked = true;
    MenuConfig config;
    config.separatorHeight = 3;
    for (QWidget* w : buildMenuEntry(hidden, this, config, nav)) {
      w->setObjectName("Show Hidden Files");
      out.push_back(w);
    }
    auto* all = new PopupMenuItem(
        menuLabel(ttr(ctx_, "Select All")),
        [self] {
          if (!self) return;
          self->pane_.selectedItems().selectAll(self->pane_.directory.value().entries);
          self->model_->repaintRows();
        },
        nav, std::nullopt, 20);
    all->setObjectName("Select All");
    out.push_back(all);
    auto* none = new PopupMenuItem(
        menuLabel(ttr(ctx_, "Unselect All")),
        [self] {
          if (self) self->pane_.selectedItems().clear();
        },
        nav, std::nullopt, 20);
    none->setObjectName("Unselect All");
    out.push_back(none);
    return out;
  });
}

// Opens the menu under the path bar with the root and, on Windows, the drives. The drives are
// fetched before the menu appears. If the read fails, the error is logged and the menu opens with
// the root alone.
QCoro::Task<> FileManagerView::openRootsMenu() {
  std::weak_ptr<bool> alive = alive_;
  QPointer<FileManagerView> self(this);
  const bool windows = pane_.options.value().isWindows;
  std::vector<Entry> drives;
  if (windows) {
    QString tag;
    // Only a remote read shows the loading dialog. An empty tag means none was opened, which the
    // dismissal below relies on.
    if (!pane_.isLocal && dialogs_ && !dialogsAlive_.expired()) tag = dialogs_->showLoading("Waiting");
    try {
      auto read = pane_.fileFetcher().fetchDirectory("/", pane_.isLocal, pane_.options.value().showHidden);
      file_model::FileDirectory d = co_await read;
      if (alive.expired()) co_return;
      drives = d.entries;
    } catch (const Cancelled&) {
      // Cancellation is passed on; the general handler below would otherwise log it as a read
      // error and go on to open the menu.
      throw;
    } catch (const std::exception& e) {
      if (alive.expired()) co_return;
      log(QString("buildBread fetchDirectory err=") + e.what());
    }
    if (!tag.isEmpty() && !dialogsAlive_.expired()) dialogs_->dismissByTag(tag);
  }
  if (!self) co_return;
  // One pixel below the bar, in the view's own coordinates as showMenuAt expects; the bar's width
  // becomes the minimum width of the items.
  const QPoint at = pathBar_->mapTo(this, QPoint(0, pathBar_->height() + 1));
  const int width = pathBar_->width();
  showMenuAt(at, [self, this, windows, drives, width] {
    MenuNavigator nav = navigatorOf(self);
    std::vector<QWidget*> out;
    auto open = [self](std::string path) {
      if (self) detach(openPath(&self->pane_, path), &self->ctx_.log(), "open root");
    };
    QWidget* first = windows ? menuLabel(ttr(ctx_, "This PC"), [&] {
      auto* i = new QLabel;
      i->setPixmap(materialPixmap(Glyph::computer, 16, palette().color(QPalette::WindowText)));
      return i;
    }())
                             : menuLabel("/");
    auto* root = new PopupMenuItem(first, [open] { open("/"); }, nav, std::nullopt, 20);
    root->setObjectName("Root");
    root->setMinimumWidth(width);
    out.push_back(root);
    out.push_back(new PopupMenuDivider(3));
    if (windows) {
      for (const Entry& d : drives) {
        auto* pic = new QLabel;
        pic->setPixmap(QPixmap::fromImage(iconHardDrive()).scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // The backslash makes the target the root of the drive: a drive named "C:" opens as "C:\".
        auto* item = new PopupMenuItem(menuLabel(QString::fromStdString(d.name), pic),
                                       [open, name = d.name] { open(name + "\\"); }, nav, std::nullopt, 20);
        item->setObjectName("Drive:" + QString::fromStdString(d.name));
        item->setMinimumWidth(width);
        out.push_back(item);
      }
      out.push_back(new PopupMenuDivider(3));
    }
    return out;
  });
}

void FileManagerView::openCreateFolderDialog() {
  // The manager may be missing or already gone, and then there is nothing to show the dialog in.
  if (!dialogs_ || dialogsAlive_.expired()) return;
  QPointer<FileManagerView> self(this);
  auto* field = new QLineEdit;
  field->setObjectName("FolderName");
  auto r = dialogs_->show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* title = new QWidget;
    auto* th = new QHBoxLayout(title);
    th->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(title);
    icon->setPixmap(materialPixmap(Glyph::newFolder, 22, kBlue));
    th->addWidget(icon);
    th->addWidget(new QLabel(ttr(ctx_, "Create Folder"), title), 1);
    auto* text = new DialogTextField(field, std::nullopt, ttr(ctx_, "Please enter the folder name"));
    text->setObjectName("CreateFolderField");
    // The error refers to the former text, so the first edit removes it.
    connect(field, &QLineEdit::textChanged, text, [text] {
      if (text->errorText()) text->setErrorText(std::nullopt);
    });
    // Shared by the Ok button and the dialog's submit action. An empty name does nothing and an
    // invalid one shows an error; in both cases the dialog stays open. A valid name starts the
    // creation and closes the dialog without waiting for the outcome.
    auto submit = [self, field, text, close] {
      if (!self) return;
      const std::string name = field->text().toStdString();
      if (name.empty()) return;
      const bool windows = self->pane_.options.value().isWindows;
      // The name has to pass both checks, under the rules of the side on which the folder is
      // created.
      if (!PathUtil::validName(name, windows) || !PathUtil::validPeerName(name, windows)) {
        text->setErrorText(ttr(self->ctx_, "Invalid folder name"));
        return;
      }
      const std::string path = PathUtil::join(self->pane_.directory.value().path, name, windows);
      detach(self->pane_.createDir(path), &self->ctx_.log(), "create dir");
      close(true);
    };
    CustomAlertDialog::Fields f;
    f.title = title;
    f.content = text;
    f.maxContentWidth = 500;
    auto* cancel = dialogButton(ctx_, "Cancel", [close] { close(false); },
                                {.icon = materialIcon(Glyph::close, 16, kBlue), .isOutline = true});
    cancel->setObjectName("Cancel");
    auto* ok = dialogButton(ctx_, "Ok", submit, {.icon = materialIcon(0xE876, 16, Qt::white)});
    ok->setObjectName("OK");
    f.actions = {cancel, ok};
    f.onSubmit = submit;
    f.onCancel = [close] { close(false); };
    return new CustomAlertDialog(std::move(f));
  }, {.tag = "create-folder"});
  if (r.failed()) log(QString::fromStdString(r.errorText()));
  field->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<> FileManagerView::deleteSelection() {
  QPointer<FileManagerView> self(this);
  if (!pane_.selectedItems().valid()) co_return;
  auto removed = pane_.removeAction(pane_.selectedItems());
  co_await removed;
  // The selection is cleared after removeAction has finished, since it works on that same
  // selection, and only if the view still exists by then.
  if (self) pane_.selectedItems().clear();
}

void FileManagerView::sendSelection() {
  if (!pane_.selectedItems().valid()) return;
  // The selection and the other pane's folder data are handed over before the selection is
  // cleared; the transfer itself runs on detached.
  detach(pane_.sendFiles(pane_.selectedItems(), pane_.getOtherSideDirectoryData()), &ctx_.log(), "send files");
  pane_.selectedItems().clear();
}

void FileManagerView::onSearch(const QString& text) {
  log("searching for " + text);
  pane_.selectedItems().clear();
  const std::string t = text.toStdString();
  for (const Entry& e : pane_.directory.value().entries)
    if (QString::fromStdString(e.name).toLower().startsWith(text)) {
      jumpToEntry(e);
      return;
    }
  (void)t;
}

// Moves to the next entry whose name starts with the text, searching from the one after the first
// selected entry and wrapping to the start. With matches at 3 and 8 and 8 selected, find(9)
// returns nothing and find(0) returns 3. A single match is found again and stays selected.
void FileManagerView::onNext(const QString& text) {
  log("searching next for " + text);
  // A copy, because the hit found below is a pointer into it and has to stay valid while
  // jumpToEntry changes the selection.
  const auto entries = pane_.directory.value().entries;
  const auto& sel = pane_.selectedItems().items();
  std::size_t start = 0;
  if (!sel.empty()) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == sel.front().path; });
    // A selected entry that is no longer in the folder gives no starting point, so nothing
    // changes.
    if (it == entries.end()) return;
    start = static_cast<std::size_t>(it - entries.begin()) + 1;
  }
  auto find = [&](std::size_t from) -> const Entry* {
    for (std::size_t i = from; i < entries.size(); ++i)
      if (QString::fromStdString(entries[i].name).toLower().startsWith(text)) return &entries[i];
    return nullptr;
  };
  const Entry* hit = find(start);
  if (!hit) {
    log("restart search from head");
    hit = find(0);
  }
  if (!hit) {
    pane_.selectedItems().clear();
    return;
  }
  jumpToEntry(*hit);
}

void FileManagerView::jumpToEntry(const Entry& e) {
  const auto& entries = pane_.directory.value().entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.path == e.path; });
  if (it == entries.end()) log("entry is not valid: " + QString::fromStdString(e.path));
  pane_.selectedItems().clear();
  // The selection has been cleared by now, so an unknown entry leaves nothing selected.
  if (it == entries.end()) return;
  const int i = static_cast<int>(it - entries.begin());
  QScrollBar* bar = table_->verticalScrollBar();
  // In per-pixel mode the bar counts pixels, so the position is multiplied by the row height. Near
  // the end of the list the clamp stops at the maximum.
  bar->setValue(std::clamp(i * kFileRowHeight, bar->minimum(), bar->maximum()));
  pane_.selectedItems().add(e);
  log("focused on " + QString::fromStdString(e.name));
}

// Handles the events of the list, crumb area, path bar and text field in one place. Returning true
// keeps an event from its widget; whatever falls through goes on to the base class.
bool FileManagerView::eventFilter(QObject* watched, QEvent* e) {
  if (table_ && watched == table_->viewport()) {
    if (e->type() == QEvent::Enter) {
      // Moving the pointer onto a list gives it the keyboard, so type-ahead works in the pane
      // under the pointer. This also takes the focus from the path field and so ends path entry.
      table_->setFocus(Qt::MouseFocusReason);
      return false;
    }
    // Qt delivers the second press of a quick pair as a double-click event. Both kinds go to
    // primaryClick, or checkDoubleClick would miss the second click.
    if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick) {
      auto* m = static_cast<QMouseEvent*>(e);
      const int row = table_->rowAt(static_cast<int>(m->position().y()));
      if (m->button() == Qt::LeftButton) {
        // rowAt gives -1 below the last row; such a click is swallowed and leaves the selection as
        // it is.
        if (row >= 0) primaryClick(row, m->modifiers());
        return true;
      }
      if (m->button() == Qt::RightButton) {
        // The menu opens on release but at the point of the press, while the row is the one under
        // the pointer at release.
        secondaryPress_ = table_->viewport()->mapTo(this, m->position().toPoint());
        return true;
      }
    }
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() == Qt::RightButton) {
        const int row = table_->rowAt(static_cast<int>(m->position().y()));
        if (row >= 0) openContextMenu(row, secondaryPress_);
        return true;
      }
    }
  }
  if (crumbScroll_ && watched == crumbScroll_->viewport() && e->type() == QEvent::Wheel) {
    auto* w = static_cast<QWheelEvent*>(e);
    QScrollBar* bar = crumbScroll_->horizontalScrollBar();
    // A usual wheel notch of 120 moves the crumbs by 30 pixels; turning the wheel up goes towards
    // the end of the path.
    bar->setValue(bar->value() + w->angleDelta().y() / 4);
    return true;
  }
  if (watched == pathBar_ && e->type() == QEvent::MouseButtonRelease) {
    const LocationStatus next =
        status_.value() == LocationStatus::bread ? LocationStatus::pathLocation : LocationStatus::bread;
    setLocationStatus(next);
    if (next == LocationStatus::pathLocation) pathField_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  if (watched == pathField_ && e->type() == QEvent::FocusOut) {
    // Search survives the loss of focus, so the user can work in the filtered list.
    if (status_.value() != LocationStatus::fileSearchBar) {
      // After the event, so that the field is not hidden while it hands the focus on.
      QPointer<FileManagerView> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            // The mode is tested again, since it may have changed between the event and this
            // queued call.
            if (self && self->status_.value() == LocationStatus::pathLocation) self->setLocationStatus(LocationStatus::bread);
          },
          Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace korvane
