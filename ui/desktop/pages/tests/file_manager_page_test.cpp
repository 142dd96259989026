// The file-transfer page and window on real folders through the stand-in core: the
// session's start and close order with the folders kept for the peer, the job cards,
// drops from the desktop, the window's methods and close rules, and transfers, overwrite
// questions, renames, new folders and deletions driven through the panes' own controls,
// the copies compared with cmp.
#include <QCheckBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

#include "common/helpers.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "file_manager_fixture.hpp"
#include "main/shell_helpers.hpp"
#include "main/theme.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

using file_model::Entry;
using file_model::JobProgress;
using file_model::JobState;
using file_model::JobType;

// Whether two files hold the same bytes, by cmp.
bool same(const fs::path& a, const fs::path& b) {
  // With -s, cmp prints nothing and exits with 0 only for equal files. A difference, a missing
  // file or a cmp that cannot be started gives another value, so each of these reads as not the
  // same.
  return QProcess::execute("/usr/bin/cmp", {"-s", QString::fromStdString(a.string()), QString::fromStdString(b.string())}) == 0;
}

// Returns the position of the first match, or -1, so comparing two results tells which call came
// first. With an empty key the call name alone decides; otherwise the "name" argument must match
// too, and a call without that argument counts as "".
int indexOfCall(const json& journal, const std::string& name, const std::string& key = {}) {
  for (std::size_t i = 0; i < journal.size(); ++i)
    if (journal[i]["call"] == name && (key.empty() || journal[i]["args"].value("name", "") == key))
      return static_cast<int>(i);
  return -1;
}

// The helpers look at the newest dialog of the page for peer-1 and find the page again on each
// call. They need that tab to be open, since dialogOpen() uses the page directly.
class FileManagerPageTest : public FileManagerTest {
 protected:
  QAbstractButton* dialogButtonNamed(const char* name) { return inDialog<QAbstractButton>(name); }
  bool dialogOpen() { return !page()->dialogs().tags().empty(); }
  void clickDialog(const char* name) {
    // A failed assertion leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(settle([&] { return dialogButtonNamed(name) != nullptr; })) << name;
    dialogButtonNamed(name)->click();
    pump(3);
  }
};

TEST_F(FileManagerPageTest, StartAndCloseOrderKeepTheFoldersForThePeer) {
  fs::create_directories(local_ / "sub");
  fs::create_directories(remote_ / "shared");
  scenario();
  // The capture has to start before the window opens, because the page logs its init line while
  // opening.
  klog::ScopedCapture capture;
  InstanceContext& ctx = openWindow();
  FileManagerPage* p = page();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ctx.registry().tryFind<FFI>("ft_peer-1"), p->ffi());
  EXPECT_EQ(ctx.wakelock().keys().count(p->wakelockKey()), 1u);
  EXPECT_FALSE(capture.matching("File manager page init success with id peer-1").empty());
  EXPECT_TRUE(hub->window(1)->windowTitle().contains("peer-1 - File Transfer"));
  EXPECT_TRUE(p->showsPlaceholder());
  // The peer's information ended the "Connecting..." wait.
  EXPECT_TRUE(p->dialogs().tags().empty());
  ASSERT_TRUE(open(local(), local_ / "sub"));
  ASSERT_TRUE(open(remote(), remote_ / "shared"));
  // Only the remote pane is switched, so the two stored flags must differ and a mix-up of the
  // sides would show.
  remote().toggleShowHidden();
  ASSERT_TRUE(settle([&] { return remote().options.value().showHidden; }));
  saveShot(hub->window(1), "file-transfer-page-empty");

  const QString key = p->wakelockKey();
  // The close runs detached so that the test can keep pumping while it proceeds. Waiting for it
  // here in a blocking way would leave the order of its steps unobserved.
  detach(tabPage()->closeTab("peer-1"));
  // The last tab closes the window; the session closes after the panes kept their folders.
  ASSERT_TRUE(settle([&] { return !hub->isOpen(1) || !hub->window(1)->isVisible(); }));
  ASSERT_TRUE(pumpUntil([&] { return indexOfCall(standin::journal(), "session_close") >= 0; }));
  // The journal is copied once, after session_close has arrived, so the positions compared below
  // belong to one snapshot.
  json j = standin::journal();
  const int close = indexOfCall(j, "session_close");
  for (const char* k : {"local_dir", "local_show_hidden", "remote_dir", "remote_show_hidden"}) {
    const int at = indexOfCall(j, "session_peer_option", k);
    ASSERT_GE(at, 0) << k;
    EXPECT_LT(at, close) << k;
  }
  // indexOfCall gives the first write of a key, so an earlier write of some other folder would
  // fail these checks as well.
  EXPECT_EQ(j[indexOfCall(j, "session_peer_option", "local_dir")]["args"]["value"], (local_ / "sub").string());
  EXPECT_EQ(j[indexOfCall(j, "session_peer_option", "remote_dir")]["args"]["value"], (remote_ / "shared").string());
  EXPECT_EQ(j[indexOfCall(j, "session_peer_option", "remote_show_hidden")]["args"]["value"], "Y");
  // A flag that is off is stored as an empty string, not as "N".
  EXPECT_EQ(j[indexOfCall(j, "session_peer_option", "local_show_hidden")]["args"]["value"], "");
}

TEST_F(FileManagerPageTest, CancelWhileConnectingClosesTheTab) {
  // The peer never answers: the page waits with "Connecting...".
  scenario("Linux", "1.4.2", json::object(), {{"session_start", {{"value", nullptr}}}});
  // openWindow() does not fit here, since it expects both panes to list a folder and this peer
  // never gets that far.
  json arg = {{"type", 2}, {"id", "peer-1"}};
  InstanceContext& ctx = started({"multi_window", "1", QString::fromStdString(arg.dump())}, 1);
  // settle() moves the virtual clock only when ctx_ is set, which openWindow() would otherwise
  // have done.
  ctx_ = &ctx;
  // page() is tested first because the button lookup goes through the page and needs it to exist.
  ASSERT_TRUE(settle([&] { return page() && dialogButtonNamed("Cancel") != nullptr; }));
  auto* label = dialog()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  saveShot(hub->window(1), "file-transfer-connecting");
  dialogButtonNamed("Cancel")->click();
  ASSERT_TRUE(settle([&] { return !hub->isOpen(1) || !hub->window(1)->isVisible(); }));
}

TEST_F(FileManagerPageTest, JobCardsAndTheirButtons) {
  scenario();
  openWindow();
  FileManagerPage* p = page();
  auto& jobsCtl = p->ffi()->fileModel().jobController();
  Entry e;
  e.name = "big.bin";
  e.path = "/a/very/long/path/that/is/shortened/at/its/start/big.bin";
  e.size = 2048;
  // The jobs are added directly to the controller, without a transfer through the panes: the
  // upload becomes row 0 and the deletion row 1. Their ids are kept because rows move up when a
  // card is removed.
  const int32_t up = jobsCtl.addTransferJob(e, false);
  const int32_t del = jobsCtl.addDeleteFileJob(e, true);
  pump();
  EXPECT_FALSE(p->showsPlaceholder());
  ASSERT_EQ(p->jobList()->model()->rowCount(), 2);
  // This reference points at the upload's entry and serves until the first pressDelete(0), which
  // removes that entry; it must not be used after that.
  JobProgress& row = jobs().mutableAt(0);
  row.state = JobState::inProgress;
  row.totalSize = 2048;
  row.finishedSize = 1024;
  row.fileNumKnown = true;
  row.speed = 4096;
  // Writing through mutableAt does not tell the views, so the row has to be announced before the
  // list shows the new values.
  jobs().notifyRow(0);
  JobCardDelegate* d = p->jobDelegate();
  const QRect card(0, 0, 300, JobCardDelegate::kCardHeight);
  // 1024 of 2048 bytes gives 50%, and the speed of 4096 follows as a readable size per second.
  EXPECT_EQ(JobCardDelegate::progressText(jobsCtl, 0), "50% " + readableFileSize(4096) + "/s");
  // partRect gives a null rectangle for a part the card does not have in its present state, so the
  // layout can be checked without clicking.
  EXPECT_FALSE(d->partRect(card, 0, JobCardDelegate::Part::progress).isNull());
  // No bar for a deletion; Resume only while paused.
  EXPECT_TRUE(d->partRect(card, 1, JobCardDelegate::Part::progress).isNull());
  EXPECT_TRUE(d->partRect(card, 0, JobCardDelegate::Part::resume).isNull());
  saveShot(hub->window(1), "file-transfer-job-cards");
  // No notifyRow is needed here: partRect reads the job's state from the table at the time of the
  // call.
  row.state = JobState::paused;
  EXPECT_FALSE(d->partRect(card, 0, JobCardDelegate::Part::resume).isNull());
  EXPECT_TRUE(d->partRect(card, 0, JobCardDelegate::Part::progress).isNull());
  // The bar's text is white over the filled part and in the text colour over the rest.
  auto whiteAndDarkInBar = [&](double fraction) {
    row.state = JobState::inProgress;
    row.finishedSize = static_cast<int64_t>(2048 * fraction);
    // The card is painted into an image of its own, and only pixels inside the bar are counted.
    // The limits of 240 and 60 leave a wide gap, so the blended edges of letters in between count
    // as neither white nor dark.
    QImage img(card.size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    QStyleOptionViewItem o;
    o.rect = card;
    o.palette = p->jobList()->palette();
    d->paint(&painter, o, p->jobList()->model()->index(0, 0));
    // Painting is finished before the pixels are read back.
    painter.end();
    const QRect bar = d->partRect(card, 0, JobCardDelegate::Part::progress);
    int white = 0, dark = 0;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
      for (int x = bar.left(); x <= bar.right(); ++x) {
        QColor c = img.pixelColor(x, y);
        if (c.red() > 240 && c.green() > 240 && c.blue() > 240) ++white;
        if (c.lightness() < 60) ++dark;
      }
    return std::pair{white, dark};
  };
  // At 1.0 all 2048 bytes are done and the whole text lies over the filled part, so some white and
  // no dark is expected. At 0.0 nothing is filled and the counts must be the other way round.
  auto [fullWhite, fullDark] = whiteAndDarkInBar(1.0);
  EXPECT_GT(fullWhite, 0);
  EXPECT_EQ(fullDark, 0);
  auto [emptyWhite, emptyDark] = whiteAndDarkInBar(0.0);
  EXPECT_EQ(emptyWhite, 0);
  EXPECT_GT(emptyDark, 0);
  // A zero total: an empty bar with the zero fraction's text.
  row.state = JobState::inProgress;
  row.totalSize = 0;
  row.fileNumKnown = false;
  // The row still holds a speed of 4096, yet the text carries no rate. A total of zero must give
  // 0% and not lead to a division by zero.
  EXPECT_EQ(JobCardDelegate::progressText(jobsCtl, 0), "0%");
  // Delete removes the card at once, then cancels the job in the core.
  d->pressDelete(0);
  // The size is read without pumping, which shows that the card goes within the call. The deletion
  // job has now moved up to row 0.
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs().at(0).id, del);
  ASSERT_TRUE(settle([&] { return !callsOf("session_cancel_job").empty(); }));
  // The cancel must carry the id of the removed upload, not that of the job that took over its
  // row.
  EXPECT_EQ(callsOf("session_cancel_job").back()["args"]["actId"], up);
  d->pressDelete(0);
  pump();
  EXPECT_TRUE(p->showsPlaceholder());
}

// When the application becomes active again the job list is published anew from the table.
TEST_F(FileManagerPageTest, TheJobListIsPublishedAgainWhenTheAppResumes) {
  scenario();
  openWindow();
  FileManagerPage* p = page();
  auto& jobsCtl = p->ffi()->fileModel().jobController();
  Entry e;
  e.name = "f.bin";
  e.path = "/x/f.bin";
  e.size = 10;
  jobsCtl.addTransferJob(e, false);
  pump();
  QAbstractItemModel* list = p->jobList()->model();
  ASSERT_EQ(list->rowCount(), 1);
  int resets = 0;
  // A full model reset is the sign of republishing; a mere row update would not be counted.
  QObject::connect(list, &QAbstractItemModel::modelReset, [&] { ++resets; });
  // A change the views were not told of shows after the resume.
  jobs().mutableAt(0).state = JobState::paused;
  // The state changes are emitted by hand and handled within the emit, so the counter can be read
  // at once. Going inactive must not republish; only the return to active does.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(resets, 0);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(list->rowCount(), 1);
  const QRect card(0, 0, 300, JobCardDelegate::kCardHeight);
  EXPECT_FALSE(p->jobDelegate()->partRect(card, 0, JobCardDelegate::Part::resume).isNull());
}

TEST_F(FileManagerPageTest, DropsOnTheRemotePaneUploadEachItem) {
  write_file(local_ / "one.txt", "1");
  write_file(local_ / "two.txt", "22");
  fs::create_directories(local_ / "dir" / "empty");
  write_file(local_ / "dir" / "in.txt", "in");
  scenario();
  openWindow();
  FileManagerPage* p = page();
  // The uploads go to the folder the remote pane shows, so it is set first and the expected target
  // paths follow from it.
  ASSERT_TRUE(open(remote(), remote_));
  const QStringList paths{QString::fromStdString((local_ / "one.txt").string()),
                          QString::fromStdString((local_ / "two.txt").string()),
                          QString::fromStdString((local_ / "dir").string())};
  // The local pane takes no drops; a vanished item abandons the whole drop.
  p->handleDragDone(paths, false);
  // Three of the four paths exist, so zero jobs shows that the whole list is checked before the
  // first item is sent.
  p->handleDragDone(paths + QStringList{QString::fromStdString((local_ / "gone").string())}, true);
  pump();
  EXPECT_EQ(jobs().size(), 0u);
  EXPECT_TRUE(callsOf("session_send_files").empty());
  // A real drop event on the remote pane's drop area.
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& s : paths) urls << QUrl::fromLocalFile(s);
  data.setUrls(urls);
  QWidget* area = p->findChild<QWidget*>("RemoteDropArea");
  ASSERT_NE(area, nullptr);
  // The area gets the enter event before the drop, in the order Qt itself delivers them.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &drop);
  // There is no pump between the drop and these checks, so the jobs and their send calls must be
  // made inside the drop handler.
  ASSERT_EQ(jobs().size(), 3u);
  auto sends = callsOf("session_send_files");
  ASSERT_EQ(sends.size(), 3u);
  // The sends follow the order of the dropped paths: index 0 is one.txt and index 2 is the folder.
  EXPECT_EQ(sends[0]["args"]["to"], (remote_ / "one.txt").string());
  // A folder travels as a folder.
  EXPECT_EQ(sends[2]["args"]["isDir"], true);
  EXPECT_EQ(sends[0]["args"]["isDir"], false);
  // The copying takes real time, not virtual time. Each round of settle() waits about a
  // millisecond, so 20000 rounds allow some twenty seconds where the default of 3000 allows about
  // three.
  ASSERT_TRUE(settle([&] { return fs::exists(remote_ / "dir" / "in.txt") && fs::exists(remote_ / "two.txt"); }, 1100, 20000));
  EXPECT_TRUE(same(local_ / "two.txt", remote_ / "two.txt"));
  EXPECT_TRUE(same(local_ / "dir" / "in.txt", remote_ / "dir" / "in.txt"));
  // The empty folder is awaited separately, because no arriving file would reveal that it was
  // created.
  ASSERT_TRUE(settle([&] { return fs::is_directory(remote_ / "dir" / "empty"); }, 1100, 20000));
}

TEST_F(FileManagerPageTest, WindowMethodsAndCloseRules) {
  scenario();
  // The main window hears of the window brought to the front.
  started({});
  InstanceContext& ctx = openWindow();
  FileManagerTabPage* t = tabPage();
  FileManagerPage* first = page();
  // The argument travels as JSON text inside a JSON string, which is why the callers dump an
  // object and wrap the result again. run() finishes the method before the next line, so no pump
  // is needed.
  auto call = [&](const char* m, json a) { run(t->handle(m, std::move(a), 0)); };
  call("new_file_transfer", json(json({{"id", "peer-1"}}).dump()));
  EXPECT_EQ(t->controller().length(), 1);
  // The same page pointer shows that a second request for an open peer neither adds a tab nor
  // rebuilds the page.
  EXPECT_EQ(page(), first);
  call("new_file_transfer", json(json({{"id", "peer-2"}}).dump()));
  call("new_file_transfer", json(json({{"id", "peer-3"}}).dump()));
  ASSERT_EQ(t->controller().length(), 3);
  // Tabs count from 0 and a new one is selected, so peer-3 is at 2; asking for peer-1 again moves
  // the selection back to 0.
  EXPECT_EQ(t->controller().value().selected, 2);
  call("new_file_transfer", json(json({{"id", "peer-1"}}).dump()));
  EXPECT_EQ(t->controller().length(), 3);
  EXPECT_EQ(t->controller().value().selected, 0);
  call("unknown_method", json());
  EXPECT_EQ(t->controller().length(), 3);
  // openWindow() waited for peer-1 only, so the two later sessions need their own wait.
  ASSERT_TRUE(settle([&] { return ready("peer-2") && ready("peer-3"); }));
  saveShot(hub->window(1), "file-transfer-three-tabs");

  // Three tabs and the option unset: the question comes, and Cancel keeps them.
  bool answer = true, done = false;
  // The coroutine stays suspended until the question is answered, so it has to run detached. Its
  // pointers are passed as parameters, which live in the coroutine's frame; captures would be lost
  // with the temporary lambda.
  detach([](FileManagerTabPage* tp, bool* a, bool* d) -> QCoro::Task<> {
    *a = co_await tp->handleWindowCloseButton();
    *d = true;
  }(t, &answer, &done));
  // The question is looked up in the dialog manager of the context, while the fixture's dialog()
  // reads the one belonging to the page.
  OverlayDialogManager& windowDialogs = dialogManagerOf(ctx);
  ASSERT_TRUE(settle([&] { return !windowDialogs.tags().empty(); }));
  QWidget* question = windowDialogs.viewOf(windowDialogs.tags().back());
  ASSERT_NE(question, nullptr);
  bool asked = false;
  for (auto* l : question->findChildren<QLabel*>()) asked = asked || l->text().contains("Disconnect all devices?");
  EXPECT_TRUE(asked);
  // The dialog is dismissed with no button pressed, and that too must count as a refusal.
  windowDialogs.dismissAll();
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_EQ(t->controller().length(), 3);

  // With "N" every tab goes without a question; no single-tab removal closes the window.
  QCoro::waitFor([](InstanceContext* c) -> QCoro::Task<> { co_await c->bind().mainSetLocalOption("enable-confirm-closing-tabs", "N"); }(&ctx));
  // Both variables are used again: done has to be reset or the wait would end at once, and answer
  // is still false from the round before.
  done = false;
  detach([](FileManagerTabPage* tp, bool* a, bool* d) -> QCoro::Task<> {
    *a = co_await tp->handleWindowCloseButton();
    *d = true;
  }(t, &answer, &done));
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_TRUE(answer);
  EXPECT_EQ(t->controller().length(), 0);
  // The tabs are gone but the hub still has the window, so a true answer only tells the caller
  // that it may close.
  EXPECT_TRUE(hub->isOpen(1));
  ASSERT_TRUE(settle([&] { return callsOf("session_close").size() == 3; }, 1100, 20000));
}

TEST_F(FileManagerPageTest, OnDestroyRemovesEveryTab) {
  scenario();
  started({});
  openWindow();
  FileManagerTabPage* t = tabPage();
  run(t->handle("new_file_transfer", json(json({{"id", "peer-2"}}).dump()), 0));
  ASSERT_EQ(t->controller().length(), 2);
  // The tabs are gone when the method returns, but the sessions close afterwards, which is why
  // those calls are awaited.
  run(t->handle("onDestroy", json(), 0));
  EXPECT_EQ(t->controller().length(), 0);
  ASSERT_TRUE(settle([&] { return callsOf("session_close").size() == 2; }, 1100, 20000));
}

// This adds nothing to the fixture; the separate suite name lets the long tests be filtered on
// their own.
class FileTransferEndToEnd : public FileManagerPageTest {};

TEST_F(FileTransferEndToEnd, SendReceiveOverwriteRenameCreateAndDeleteThroughThePanes) {
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the fixture's chunk value of 4096.
  // Each block of that size starts 80 bytes further into the pattern than the one before, so a
  // lost or swapped block changes the bytes cmp sees.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  write_file(local_ / "big.bin", big);
  write_file(local_ / "a.txt", "new a");
  write_file(local_ / "b.txt", "new b");
  write_file(remote_ / "a.txt", "old a");
  write_file(remote_ / "b.txt", "old b");
  write_file(remote_ / "down.txt", "from the peer");
  fs::create_directories(remote_ / "olddir");
  for (const char* f : {"1", "2", "3"}) write_file(remote_ / "olddir" / f, f);
  scenario();
  InstanceContext& ctx = openWindow();
  FileManagerPage* p = page();
  FileManagerView* lv = p->localView();
  FileManagerView* rv = p->remoteView();
  ASSERT_TRUE(open(local(), local_));
  ASSERT_TRUE(open(remote(), remote_));
  // The first click has no modifier and so replaces the old selection, and the later ones add to
  // it with Control. Rows are looked up just before each click, and the names must already be
  // listed, as rowOf gives -1 otherwise. The clock moves 2000 ms each time to keep the clicks
  // apart.
  auto pick = [&](FileManagerView* v, std::vector<std::string> names) {
    bool first = true;
    for (auto& n : names) {
      clockOf(ctx).advance(2000);
      clickRow(v, rowOf(v, n), first ? Qt::NoModifier : Qt::ControlModifier);
      first = false;
    }
  };

  // Send: a new file arrives byte for byte.
  pick(lv, {"big.bin"});
  lv->button("Send")->click();
  // Send clears the selection within the click, before any data has arrived.
  EXPECT_TRUE(local().selectedItems().items().empty());
  ASSERT_TRUE(settle([&] { return fs::exists(remote_ / "big.bin") && fs::file_size(remote_ / "big.bin") == big.size(); },
                     1100, 20000));
  // Full size on disk is not yet the end of the job, so the card's state is awaited as well before
  // its text is read.
  ASSERT_TRUE(settle([&] { return jobs().size() == 1 && jobs().at(0).state == JobState::done; }, 1100, 20000));
  EXPECT_TRUE(same(local_ / "big.bin", remote_ / "big.bin"));
  // Its card counts the one file.
  EXPECT_EQ(jobs().mutableAt(0).getStatus(), "Finished, 1/1 files, " + readableFileSize(300000));

  // A folder: its card counts every file in it.
  fs::create_directories(local_ / "tree" / "sub");
  write_file(local_ / "tree" / "one", "1");
  write_file(local_ / "tree" / "sub" / "two", "22");
  // The folder was made after the pane had listed its contents, so the listing is read again
  // before the row is picked.
  ASSERT_TRUE(open(local(), local_));
  pick(lv, {"tree"});
  lv->button("Send")->click();
  // Finished jobs stay in the table, which puts this second one at index 1.
  ASSERT_TRUE(settle([&] { return jobs().size() == 2 && jobs().at(1).state == JobState::done; }, 1100, 20000));
  EXPECT_TRUE(same(local_ / "tree" / "sub" / "two", remote_ / "tree" / "sub" / "two"));
  // The two files hold 1 and 2 bytes, giving 3 in total; the folder "sub" is not counted as a
  // file.
  EXPECT_EQ(jobs().mutableAt(1).getStatus(), "Finished, 2/2 files, " + readableFileSize(3));

  // Overwrite: two existing targets in one send; OK with "for all" answers both.
  pick(lv, {"a.txt", "b.txt"});
  lv->button("Send")->click();
  ASSERT_TRUE(settle([&] { return inDialog<QCheckBox>("FileConfirmForAll") != nullptr; }, 1100, 20000));
  saveShot(hub->window(1), "file-transfer-overwrite");
  applyTheme(hub->window(1), true);
  pump();
  saveShot(hub->window(1), "file-transfer-overwrite-dark");
  applyTheme(hub->window(1), false);
  // The box has to be ticked before OK, as OK sends the answer. Without it, b.txt would bring a
  // question of its own, as in the next send.
  inDialog<QCheckBox>("FileConfirmForAll")->click();
  clickDialog("OK");
  // Both targets existed beforehand, so only their contents can show that the overwrite took
  // place.
  ASSERT_TRUE(settle([&] { return read_file(remote_ / "a.txt") == "new a" && read_file(remote_ / "b.txt") == "new b"; },
                     1100, 20000));
  EXPECT_TRUE(same(local_ / "a.txt", remote_ / "a.txt"));
  EXPECT_TRUE(same(local_ / "b.txt", remote_ / "b.txt"));

  // Skip keeps the target; Cancel ends the rest of the send.
  write_file(local_ / "a.txt", "newer a");
  write_file(local_ / "b.txt", "newer b");
  pick(lv, {"a.txt", "b.txt"});
  lv->button("Send")->click();
  // With "for all" left off, each file asks separately: Skip answers for a.txt and Cancel for
  // b.txt.
  clickDialog("Skip");
  clickDialog("Cancel");
  ASSERT_TRUE(settle([&] { return !dialogOpen(); }, 1100, 20000));
  // The extra rounds give a wrong late write the time to show up before the contents are checked.
  pump(20);
  EXPECT_EQ(read_file(remote_ / "a.txt"), "new a");
  EXPECT_EQ(read_file(remote_ / "b.txt"), "new b");

  // Receive: the peer's file comes into this side's folder.
  ASSERT_TRUE(open(remote(), remote_));
  pick(rv, {"down.txt"});
  rv->button("Receive")->click();
  // "from the peer" is 13 bytes long, so waiting for that size keeps a half-written file from
  // being compared.
  ASSERT_TRUE(settle([&] { return fs::exists(local_ / "down.txt") && read_file(local_ / "down.txt").size() == 13; },
                     1100, 20000));
  EXPECT_TRUE(same(remote_ / "down.txt", local_ / "down.txt"));
  // The test does not fix how many rows the skipped and cancelled send leaves, so this job is
  // addressed as the last one.
  ASSERT_TRUE(settle([&] { return jobs().rows().back().state == JobState::done; }, 1100, 20000));
  EXPECT_EQ(jobs().mutableAt(jobs().size() - 1).getStatus(), "Finished, 1/1 files, " + readableFileSize(13));
  ASSERT_TRUE(settle([&] { return rowOf(rv, "big.bin") >= 0; }, 1100, 20000));
  applyTheme(hub->window(1), false);
  pump();
  saveShot(hub->window(1), "file-transfer-page-jobs");
  applyTheme(hub->window(1), true);
  pump();
  saveShot(hub->window(1), "file-transfer-page-jobs-dark");
  applyTheme(hub->window(1), false);

  // Rename through the context menu and its dialog; a taken name keeps the dialog.
  rv->openContextMenu(rowOf(rv, "down.txt"), QPoint(30, 150));
  ASSERT_TRUE(settle([&] { return rv->openMenu() != nullptr; }));
  rv->openMenu()->menu()->findChild<QAbstractButton*>("Rename")->click();
  ASSERT_TRUE(settle([&] { return inDialog<QLineEdit>("RenameText") != nullptr; }));
  QLineEdit* nameField = inDialog<QLineEdit>("RenameText");
  EXPECT_EQ(nameField->text(), "down.txt");
  nameField->setText("a.txt");
  clickDialog("OK");
  // The dialog is looked up anew on each round, so finding the field with its error also shows
  // that the dialog is still open.
  ASSERT_TRUE(settle([&] {
    auto* f = inDialog<DialogTextField>("RenameField");
    return f && f->errorText() == std::optional<QString>("Already exists");
  }));
  saveShot(hub->window(1), "file-transfer-rename");
  // The refused name left the dialog in place, so the same field can be filled again.
  nameField->setText("renamed.txt");
  clickDialog("OK");
  ASSERT_TRUE(settle([&] { return fs::exists(remote_ / "renamed.txt") && !dialogOpen(); }, 1100, 20000));
  EXPECT_FALSE(fs::exists(remote_ / "down.txt"));

  // A new folder on the peer's side; an invalid name keeps the dialog.
  rv->button("Create Folder")->click();
  ASSERT_TRUE(settle([&] { return inDialog<QLineEdit>("FolderName") != nullptr; }));
  inDialog<QLineEdit>("FolderName")->setText("x/y");
  clickDialog("OK");
  // A slash is refused without asking the peer, so the error is read straight after the click,
  // with no wait as for the taken name.
  ASSERT_TRUE(inDialog<DialogTextField>("CreateFolderField"));
  EXPECT_EQ(inDialog<DialogTextField>("CreateFolderField")->errorText(), std::optional<QString>("Invalid folder name"));
  inDialog<QLineEdit>("FolderName")->setText("made");
  clickDialog("OK");
  ASSERT_TRUE(settle([&] { return fs::is_directory(remote_ / "made"); }, 1100, 20000));

  // Deleting a folder of three: (1/3) with "for all" and OK deletes everything.
  ASSERT_TRUE(settle([&] { return rowOf(rv, "olddir") >= 0; }, 1100, 20000));
  pick(rv, {"olddir"});
  rv->button("Delete")->click();
  ASSERT_TRUE(settle([&] { return inDialog<QCheckBox>("RemoveForAll") != nullptr; }, 1100, 20000));
  // The count covers the three files inside, not the folder itself; this question is about the
  // first, and the ticked box answers for the other two.
  EXPECT_TRUE(inDialog<QLabel>("WarningTitleText")->text().endsWith("(1/3)"));
  // Plain text keeps a file name that contains markup from being rendered as rich text in the
  // title.
  EXPECT_EQ(inDialog<QLabel>("WarningTitleText")->textFormat(), Qt::PlainText);
  saveShot(hub->window(1), "file-transfer-remove");
  applyTheme(hub->window(1), true);
  pump();
  saveShot(hub->window(1), "file-transfer-remove-dark");
  applyTheme(hub->window(1), false);
  inDialog<QCheckBox>("RemoveForAll")->click();
  clickDialog("OK");
  ASSERT_TRUE(settle([&] { return !fs::exists(remote_ / "olddir"); }, 1100, 20000));
  // The selection must be emptied too, or it would still name an entry that no longer exists.
  ASSERT_TRUE(settle([&] { return remote().selectedItems().items().empty(); }, 1100, 20000));
}

TEST_F(FileTransferEndToEnd, AWindowsPeersDrivesThroughTheRootsMenu) {
  json drives = {{"id", 0}, {"path", "/"},
                 {"entries", {{{"entry_type", 3}, {"modified_time", 0}, {"name", "C:"}, {"size", 0}}}}};
  // The second name contains < and >, which Windows does not allow in file names, so two entries
  // are sent but one row is expected.
  json croot = {{"id", 0}, {"path", "C:\\"},
                {"entries", {{{"entry_type", 0}, {"modified_time", 1}, {"name", "Users"}, {"size", 0}},
                             {{"entry_type", 4}, {"modified_time", 1}, {"name", "a<b>.txt"}, {"size", 3}}}}};
  // The listings are scripted by path in place of real folders. The empty path gives the same
  // entries as "C:\", so the pane has something to list when it first opens.
  scenario("Windows", "1.4.2", {{"listings", {{"/", drives}, {"C:\\", croot}, {"", croot}}}});
  openWindow();
  FileManagerView* rv = page()->remoteView();
  // The platform has to be known before "/" is opened, because for a Windows peer that path stands
  // for the list of drives, shown as "This PC".
  ASSERT_TRUE(settle([&] { return remote().options.value().isWindows; }));
  ASSERT_TRUE(open(remote(), "/"));
  EXPECT_EQ(rv->crumbTexts(), QStringList{"This PC"});
  detach(rv->openRootsMenu());
  ASSERT_TRUE(settle([&] { return rv->openMenu() != nullptr; }));
  saveShot(hub->window(1), "file-transfer-windows-roots");
  // The menu's buttons are named "Drive:" plus the entry's name, so the listed "C:" is found as
  // "Drive:C:".
  rv->openMenu()->menu()->findChild<QAbstractButton*>("Drive:C:")->click();
  ASSERT_TRUE(settle([&] { return remote().directory.value().path == "C:\\"; }));
  // A name the Windows rules refuse never reaches the list.
  EXPECT_EQ(rv->tableModel().rowCount(), 1);
  EXPECT_EQ(rv->tableModel().listed()[0].name, "Users");
}

}  // namespace
}  // namespace korvane::testing
