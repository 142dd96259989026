// The panes of a file-transfer window on real folders: buttons enabled by the selection,
// Control and Shift clicks, double clicks by the core's double-click time, the path bar's
// modes and the case-sensitive search, type-ahead, column widths and sorting, the crumbs
// and roots menu of a Windows peer, and the context menu's version rule.
#include <QCheckBox>
#include <QLineEdit>

#include "consts/consts.hpp"

#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "file_manager_fixture.hpp"

namespace korvane::testing {
namespace {

using file_model::SortBy;

class FileManagerViewTest : public FileManagerTest {
 protected:
  void fill() {
    for (const char* n : {"Alpha.txt", "alpine.txt", "Readme.md", "rest.log", "report.pdf", "zeta.bin"})
      write_file(local_ / n, n);
    fs::create_directories(local_ / "folder");
  }
  FileManagerView* localView() { return page()->localView(); }
};

TEST_F(FileManagerViewTest, SelectionClicksAndButtons) {
  fill();
  scenario();
  InstanceContext& ctx = openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  ASSERT_EQ(v->tableModel().rowCount(), 7);
  EXPECT_EQ(v->sideLabel(), "Local Computer");
  EXPECT_EQ(page()->remoteView()->sideLabel(), "Remote Computer");
  // Nothing selected: Delete and Send do nothing.
  EXPECT_FALSE(v->button("Delete")->isEnabled());
  EXPECT_FALSE(v->button("Send")->isEnabled());
  EXPECT_FALSE(page()->remoteView()->button("Receive")->isEnabled());
  for (const char* b : {"Back", "Parent directory", "Search", "Refresh File", "Home", "Create Folder", "More"})
    EXPECT_TRUE(v->button(b) && v->button(b)->isEnabled()) << b;

  clickRow(v, rowOf(v, "Readme.md"));
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"Readme.md"});
  EXPECT_TRUE(v->button("Delete")->isEnabled());
  EXPECT_TRUE(v->button("Send")->isEnabled());
  // Far apart in time: a second click on another row, then Control adds, Shift spans.
  clockOf(ctx).advance(2000);
  clickRow(v, rowOf(v, "zeta.bin"), Qt::ControlModifier);
  EXPECT_EQ(selectedNames(local()), (std::vector<std::string>{"Readme.md", "zeta.bin"}));
  clockOf(ctx).advance(2000);
  clickRow(v, rowOf(v, "alpine.txt"), Qt::ShiftModifier);
  // From the lowest to the highest selected row, in listing order.
  std::vector<std::string> span;
  const auto& listed = v->tableModel().listed();
  for (int i = rowOf(v, "alpine.txt"); i <= rowOf(v, "zeta.bin"); ++i) span.push_back(listed[static_cast<std::size_t>(i)].name);
  EXPECT_EQ(selectedNames(local()), span);
  clockOf(ctx).advance(2000);
  clickRow(v, rowOf(v, "zeta.bin"), Qt::ControlModifier);
  EXPECT_EQ(std::count(span.begin(), span.end(), "zeta.bin"), 1);
  EXPECT_EQ(selectedNames(local()).size(), span.size() - 1);
  // Shift with nothing selected: the clicked row alone.
  local().selectedItems().clear();
  clockOf(ctx).advance(2000);
  clickRow(v, rowOf(v, "rest.log"), Qt::ShiftModifier);
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"rest.log"});
  saveShot(hub->window(1), "file-transfer-selection");
}

TEST_F(FileManagerViewTest, DoubleClicksByTheCoresTime) {
  fill();
  write_file(local_ / "folder" / "inner.txt", "i");
  scenario();
  InstanceContext& ctx = openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  const int doubleClick = ctx.bind().getDoubleClickTime();
  // The first click of a pane never completes a double click.
  file_model::Entry folder = v->tableModel().listed()[static_cast<std::size_t>(rowOf(v, "folder"))];
  EXPECT_FALSE(v->checkDoubleClick(folder));
  // Two quick clicks on different rows are none.
  clockOf(ctx).advance(2 * doubleClick);
  clickRow(v, rowOf(v, "zeta.bin"));
  clickRow(v, rowOf(v, "folder"));
  EXPECT_EQ(local().directory.value().path, local_.string());
  // Too slow on the same row: none either.
  clockOf(ctx).advance(doubleClick);
  clickRow(v, rowOf(v, "folder"));
  EXPECT_EQ(local().directory.value().path, local_.string());
  clockOf(ctx).advance(doubleClick - 1);
  clickRow(v, rowOf(v, "folder"));
  ASSERT_TRUE(settle([&] { return local().directory.value().path == (local_ / "folder").string(); }));
  EXPECT_TRUE(local().selectedItems().items().empty());
  EXPECT_EQ(v->tableModel().listed().size(), 1u);
  EXPECT_EQ(v->crumbTexts().back(), "folder");
}

TEST_F(FileManagerViewTest, PathBarModesAndTheCaseSensitiveSearch) {
  fill();
  scenario();
  openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  EXPECT_EQ(v->locationStatus(), LocationStatus::bread);
  QStringList crumbs = v->crumbTexts();
  ASSERT_FALSE(crumbs.isEmpty());
  EXPECT_EQ(crumbs.back(), "local");
  // A tap on the bar: the path field, with the path; another tap: crumbs again.
  QTest::mouseClick(v->pathBar(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(v->locationStatus(), LocationStatus::pathLocation);
  EXPECT_EQ(v->pathField()->text(), QString::fromStdString(local_.string()));
  EXPECT_EQ(v->pathField()->cursorPosition(), v->pathField()->text().size());
  QTest::mouseClick(v->pathBar(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(v->locationStatus(), LocationStatus::bread);
  // Search: every change filters at once, with the same capitals only.
  v->button("Search")->click();
  EXPECT_EQ(v->locationStatus(), LocationStatus::fileSearchBar);
  local().selectedItems().add(v->tableModel().listed()[0]);
  QTest::keyClicks(v->pathField(), "Al");
  EXPECT_TRUE(local().selectedItems().items().empty());
  ASSERT_EQ(v->tableModel().rowCount(), 1);
  EXPECT_EQ(v->tableModel().listed()[0].name, "Alpha.txt");
  saveShot(hub->window(1), "file-transfer-search");
  // Select All takes the entries the search hides too.
  v->openMoreMenu(QPoint(10, 10));
  ASSERT_TRUE(settle([&] { return v->openMenu() != nullptr; }));
  auto* all = v->openMenu()->menu()->findChild<QAbstractButton*>("Select All");
  ASSERT_NE(all, nullptr);
  all->click();
  pump();
  EXPECT_EQ(local().selectedItems().items().size(), 7u);
  // The search field keeps its mode when it loses the focus; Clear ends the search.
  v->table()->setFocus();
  pump();
  EXPECT_EQ(v->locationStatus(), LocationStatus::fileSearchBar);
  v->button("Clear")->click();
  EXPECT_EQ(v->locationStatus(), LocationStatus::bread);
  EXPECT_EQ(v->searchText(), "");
  EXPECT_EQ(v->tableModel().rowCount(), 7);
  // Submitting the field opens its text as a path.
  v->button("Search")->click();
  v->pathField()->setText(QString::fromStdString((local_ / "folder").string()));
  QTest::keyClick(v->pathField(), Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return local().directory.value().path == (local_ / "folder").string(); }));
}

TEST_F(FileManagerViewTest, TypeAheadBuildsPrefixesAndCycles) {
  fill();
  scenario();
  InstanceContext& ctx = openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  QTableView* t = v->table();
  auto type = [&](const char* keys) {
    QTest::keyClicks(t, keys);
    pump(2);
  };
  type("r");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"Readme.md"});
  clockOf(ctx).advance(1500);
  type("e");
  clockOf(ctx).advance(1500);
  type("a");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"Readme.md"});
  // After a pause the buffer starts over; the same letter steps on and wraps.
  clockOf(ctx).advance(1501);
  type("r");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"Readme.md"});
  type("r");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"report.pdf"});
  type("r");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"rest.log"});
  type("r");
  EXPECT_EQ(selectedNames(local()), std::vector<std::string>{"Readme.md"});
  // Keys that type nothing leave the buffer alone.
  QTest::keyClick(t, Qt::Key_Down);
  QTest::keyClick(t, Qt::Key_Shift);
  EXPECT_EQ(v->typeAhead().text(), "r");
  // No match: an empty selection.
  clockOf(ctx).advance(2000);
  type("q");
  EXPECT_TRUE(local().selectedItems().items().empty());
}

TEST_F(FileManagerViewTest, ColumnWidthsScaleAndDividersKeepTheMinimum) {
  scenario();
  openWindow();
  FileManagerView* v = localView();
  FileManagerView fresh(*ctx_, local(), page()->ffi(), nullptr);
  fresh.handleColumnProportions(1000);
  ASSERT_EQ(fresh.columnWidths().size(), 3u);
  EXPECT_DOUBLE_EQ(fresh.columnWidths()[0], 115);
  EXPECT_DOUBLE_EQ(fresh.minColumnWidth(), 115.0 / 3);
  fresh.handleColumnProportions(500);
  EXPECT_DOUBLE_EQ(fresh.columnWidths()[1], 57.5);
  EXPECT_DOUBLE_EQ(fresh.minColumnWidth(), 57.5 / 3);
  // A drag that would bring a neighbour to the minimum or below does nothing.
  fresh.onDrag(0, 40);
  EXPECT_DOUBLE_EQ(fresh.columnWidths()[1], 57.5);
  fresh.onDrag(0, 10);
  EXPECT_DOUBLE_EQ(fresh.columnWidths()[0], 67.5);
  EXPECT_DOUBLE_EQ(fresh.columnWidths()[1], 47.5);
  // Sorting: a new column ascending, the same column flips.
  v->headerTap(2);
  EXPECT_EQ(local().sortBy.value(), SortBy::size);
  EXPECT_TRUE(local().sortAscending);
  v->headerTap(2);
  EXPECT_FALSE(local().sortAscending);
  v->headerTap(1);
  EXPECT_EQ(local().sortBy.value(), SortBy::modified);
  EXPECT_TRUE(local().sortAscending);
}

TEST_F(FileManagerViewTest, AWindowsPeersCrumbsRootsMenuAndDrives) {
  json drives = {{"id", 0}, {"path", "/"},
                 {"entries", {{{"entry_type", 3}, {"modified_time", 0}, {"name", "C:"}, {"size", 0}},
                              {{"entry_type", 3}, {"modified_time", 0}, {"name", "D:"}, {"size", 0}},
                              {{"entry_type", 3}, {"modified_time", 0},
                               {"name", "Archive of the accounting department (E:)"}, {"size", 0}}}}};
  json croot = {{"id", 0}, {"path", "C:\\"},
                {"entries", {{{"entry_type", 0}, {"modified_time", 1}, {"name", "Users"}, {"size", 0}}}}};
  scenario("Windows", "1.4.2", {{"listings", {{"/", drives}, {"C:\\", croot}, {"", croot}}}});
  openWindow();
  FileManagerView* v = page()->remoteView();
  ASSERT_TRUE(open(remote(), "/"));
  EXPECT_EQ(v->crumbTexts(), QStringList{"This PC"});
  // Drives get no context menu.
  v->openContextMenu(0, QPoint(5, 5));
  pump();
  EXPECT_EQ(v->openMenu(), nullptr);
  // The roots menu reads "/" behind "Waiting", which goes in any case.
  const int reads = static_cast<int>(callsOf("session_read_remote_dir").size());
  detach(v->openRootsMenu());
  ASSERT_TRUE(settle([&] { return v->openMenu() != nullptr; }));
  EXPECT_EQ(static_cast<int>(callsOf("session_read_remote_dir").size()), reads + 1);
  EXPECT_TRUE(page()->dialogs().tags().empty());
  PopupMenu* menu = v->openMenu()->menu();
  ASSERT_NE(menu->findChild<QAbstractButton*>("Drive:C:"), nullptr);
  ASSERT_NE(menu->findChild<QAbstractButton*>("Drive:D:"), nullptr);
  // As wide as the path bar, and wider for an entry that needs it: no entry is cut.
  pump();
  EXPECT_GE(menu->width(), v->pathBar()->width());
  for (QWidget* item : menu->items()) {
    EXPECT_GE(item->width(), item->sizeHint().width()) << item->objectName().toStdString();
    EXPECT_GE(item->width(), item->minimumWidth()) << item->objectName().toStdString();
    EXPECT_LE(item->mapTo(menu, QPoint(item->width(), 0)).x(), menu->width()) << item->objectName().toStdString();
  }
  saveShot(hub->window(1), "file-transfer-roots-menu");
  menu->findChild<QAbstractButton*>("Drive:C:")->click();
  ASSERT_TRUE(settle([&] { return remote().directory.value().path == "C:\\"; }));
  EXPECT_EQ(callsOf("session_read_remote_dir").back()["args"]["path"], "C:\\");
  EXPECT_EQ(v->crumbTexts(), QStringList{"C:\\"});

  // The local pane's menu has only "/", shorter than the bar: the entry is as wide as the bar.
  FileManagerView* lv = page()->localView();
  detach(lv->openRootsMenu());
  ASSERT_TRUE(settle([&] { return lv->openMenu() != nullptr; }));
  pump();
  PopupMenu* local = lv->openMenu()->menu();
  QWidget* root = local->findChild<QWidget*>("Root");
  ASSERT_NE(root, nullptr);
  EXPECT_GE(root->width(), lv->pathBar()->width());
  EXPECT_GE(local->width(), lv->pathBar()->width());
  EXPECT_LE(root->mapTo(local, QPoint(root->width(), 0)).x(), local->width());
}

TEST_F(FileManagerViewTest, AHundredThousandEntriesScrollWithoutAWidgetPerRowAndNamesStayText) {
  json entries = json::array();
  entries.push_back({{"entry_type", 4}, {"modified_time", 1}, {"name", "<img src=x>.txt"}, {"size", 1}});
  for (int i = 0; i < 100000; ++i)
    entries.push_back({{"entry_type", 4}, {"modified_time", 1}, {"name", "f" + std::to_string(i)}, {"size", i}});
  const std::string big = (remote_ / "big").string();
  scenario("Linux", "1.4.2", {{"listings", {{big, {{"id", 0}, {"path", big}, {"entries", entries}}}}}});
  openWindow();
  FileManagerView* v = page()->remoteView();
  ASSERT_TRUE(open(remote(), big));
  ASSERT_EQ(v->tableModel().rowCount(), 100001);
  const auto before = v->table()->findChildren<QWidget*>().size();
  v->table()->scrollToBottom();
  pump();
  EXPECT_EQ(v->table()->findChildren<QWidget*>().size(), before);
  EXPECT_LT(before, 50u);
  // A name is text in its cell and its tooltip.
  const int row = rowOf(v, "<img src=x>.txt");
  ASSERT_GE(row, 0);
  EXPECT_EQ(v->tableModel().data(v->tableModel().index(row, 0), Qt::DisplayRole).toString(),
            nonBreaking("<img src=x>.txt"));
  EXPECT_EQ(v->tableModel().data(v->tableModel().index(row, 0), Qt::ToolTipRole).toString(),
            "<qt>&lt;img src=x&gt;.txt</qt>");
}

TEST_F(FileManagerViewTest, TheMoreMenuShowsHiddenFilesAndUnselects) {
  fill();
  write_file(local_ / ".secret", "s");
  scenario();
  openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  ASSERT_EQ(rowOf(v, ".secret"), -1);
  v->openMoreMenu(QPoint(10, 10));
  ASSERT_TRUE(settle([&] { return v->openMenu() != nullptr; }));
  auto* item = v->openMenu()->menu()->findChild<QAbstractButton*>("Show Hidden Files");
  ASSERT_NE(item, nullptr);
  // The entry's text is the switch's own button.
  QAbstractButton* text = nullptr;
  for (auto* b : item->findChildren<QAbstractButton*>())
    if (!qobject_cast<QCheckBox*>(b) && !text) text = b;
  ASSERT_NE(text, nullptr);
  text->click();
  ASSERT_TRUE(settle([&] { return rowOf(v, ".secret") >= 0; }));
  EXPECT_TRUE(local().options.value().showHidden);
  // The menu closed on the click.
  ASSERT_TRUE(settle([&] { return v->openMenu() == nullptr; }));
  local().selectedItems().add(v->tableModel().listed()[0]);
  v->openMoreMenu(QPoint(10, 10));
  ASSERT_TRUE(settle([&] { return v->openMenu() != nullptr; }));
  v->openMenu()->menu()->findChild<QAbstractButton*>("Unselect All")->click();
  pump();
  EXPECT_TRUE(local().selectedItems().items().empty());
}

class RenameGate : public FileManagerViewTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenameGate, RenameNeedsVersion130) {
  fill();
  scenario("Linux", GetParam());
  openWindow();
  ASSERT_TRUE(open(local(), local_));
  FileManagerView* v = localView();
  v->openContextMenu(rowOf(v, "zeta.bin"), QPoint(20, 120));
  pump();
  const bool shown = v->openMenu() != nullptr;
  EXPECT_EQ(shown, std::string(GetParam()) == "1.3.0");
  if (!shown) return;
  ASSERT_TRUE(v->tableModel().contextEntry());
  EXPECT_EQ(v->tableModel().contextEntry()->name, "zeta.bin");
  EXPECT_NE(v->openMenu()->menu()->findChild<QAbstractButton*>("Rename"), nullptr);
  v->openMenu()->pop();
  ASSERT_TRUE(settle([&] { return !v->tableModel().contextEntry(); }));
}

INSTANTIATE_TEST_SUITE_P(Versions, RenameGate, ::testing::Values("1.2.9", "garbage", "1.3.0"));

}  // namespace
}  // namespace korvane::testing
