// The connection manager's per-connection transfer log: the row states, the speed samples
// on the virtual clock, the folding of deletions into their folder, the shared unread
// counter and the reports that fail.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <log/capture.hpp>

#include "../../server_model/tests/cm_harness.hpp"
#include "models/cm_file_model/cm_file_model.hpp"

namespace korvane::testing {
namespace {

using file_model::JobState;

// Gives each test a model wired to a harness with two file-transfer clients, 1 and 2. Server and
// chat are looked up through callbacks at each use, and time comes from the harness's clock, so it
// moves when a test advances it. Neither client has a log until select is called for it.
class CmFileModelTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    standin::scenario({{"ui", {{"option_synced", false}}}});
    InstanceContext& ctx = boundContext({DesktopType::cm});
    h = std::make_unique<CmHarness>(ctx, clockOf(ctx), true);
    ModelParent parent;
    parent.ffi = h->ffi.get();
    parent.serverModel = [this] { return h->server.get(); };
    parent.chatModel = [this] { return h->chat.get(); };
    model = std::make_unique<CmFileModel>(parent, ModelServices{&ctx.bind(), &h->clock, &ctx.log()});
    for (int id : {1, 2}) h->server->addConnection(addConnectionEvent(clientJson(id, "peer" + std::to_string(id), true,
                                                                                 {{"is_file_transfer", true}})));
  }
  // The model goes first because it uses the harness's clock and models; the base class tears down
  // its context last.
  void TearDown() override {
    model.reset();
    h.reset();
    ContextTest::TearDown();
  }
  // Selects a connection's tab as the window does, and lets the zero delay pass.
  void select(int id) {
    model->updateCurrentClientId(id);
    h->clock.runDue();
  }
  // The payload is dumped to text because the model expects a string holding JSON and refuses a
  // nested object.
  void transfer(const json& payload) {
    model->onFileTransferLog({{"name", "cm_file_transfer_log"}, {"transfer", payload.dump()}});
  }
  void action(const char* key, const json& payload) {
    model->onFileTransferLog({{"name", "cm_file_transfer_log"}, {key, payload.dump()}});
  }
  int unread(int id) { return h->server->clientById(id)->unreadChatMessageCount->value(); }
  // The connection must have been selected before, since logOf gives null otherwise and is not
  // checked here.
  const std::vector<CmFileLog>& rows(int id) { return model->logOf(id)->rows; }

  std::unique_ptr<CmHarness> h;
  std::unique_ptr<CmFileModel> model;
};

// Every case has its own id and so adds its own row, which lets row i be compared with case i. The
// cases go through the order of precedence: sizes first, then done, cancel and error on top.
TEST_F(CmFileModelTest, TransferRowsFollowTheStateTable) {
  select(1);
  struct Case {
    const char* label;
    json object;
    JobState state;
    const char* error;
    int64_t finished;
    const char* display;
  } cases[] = {
      {"nothing done", {{"connId", 1}, {"id", 1}, {"totalSize", 10}}, JobState::none, "", 0, "Waiting"},
      {"part done", {{"connId", 1}, {"id", 2}, {"totalSize", 10}, {"finishedSize", 4}}, JobState::inProgress, "", 4,
       "Transfer file"},
      {"beyond the total", {{"connId", 1}, {"id", 3}, {"totalSize", 10}, {"finishedSize", 15}}, JobState::done, "", 10,
       "Finished"},
      {"done beats the error", {{"connId", 1}, {"id", 4}, {"done", true}, {"error", "x"}}, JobState::done, "", 0,
       "Finished"},
      {"cancelled", {{"connId", 1}, {"id", 5}, {"cancel", true}, {"error", "disk"}}, JobState::done, "skipped", 0,
       "Skipped"},
      {"skipped", {{"connId", 1}, {"id", 6}, {"error", "skipped"}}, JobState::done, "skipped", 0, "Skipped"},
      {"failed", {{"connId", 1}, {"id", 7}, {"finishedSize", 1}, {"totalSize", 5}, {"error", "disk full"}},
       JobState::error, "disk full", 1, "Error"},
      {"id as text", {{"connId", 1}, {"id", "42"}, {"isRemote", true}, {"dataSource", "/a/b"}}, JobState::none, "", 0,
       "Waiting"},
  };
  for (const Case& c : cases) transfer(c.object);
  ASSERT_EQ(rows(1).size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CmFileLog& r = rows(1)[i];
    EXPECT_EQ(r.state, cases[i].state) << cases[i].label;
    EXPECT_EQ(r.error, cases[i].error) << cases[i].label;
    EXPECT_EQ(r.finishedSize, cases[i].finished) << cases[i].label;
    EXPECT_EQ(r.display().toStdString(), cases[i].display) << cases[i].label;
  }
  EXPECT_EQ(rows(1)[7].id, 42);
  EXPECT_EQ(rows(1)[7].action, CmFileAction::remoteToLocal);
  EXPECT_EQ(rows(1)[7].fileName, "/a/b");
  EXPECT_EQ(rows(1)[0].action, CmFileAction::localToRemote);
  // A later report moves a failed row back into progress; the list form updates in place.
  transfer(json::array({{{"connId", 1}, {"id", 7}, {"finishedSize", 2}, {"totalSize", 5}}}));
  // 2 of 5 finished and no error in this report, so the sizes alone decide the state.
  EXPECT_EQ(rows(1)[6].state, JobState::inProgress);
  // Id 7 already had a row at index 6, so the count stays the same and the unread counter below
  // does not rise for this report.
  EXPECT_EQ(rows(1).size(), std::size(cases));
  // One unread mark per new row.
  EXPECT_EQ(unread(1), static_cast<int>(std::size(cases)));
}

// Checks both edges of the one-second step, at 999 and 1000 ms, and that reports between samples
// leave the speed and its base alone.
TEST_F(CmFileModelTest, SpeedIsSampledAtMostOncePerSecond) {
  select(1);
  auto report = [&](int64_t transferred) {
    transfer({{"connId", 1}, {"id", 1}, {"totalSize", 1000000}, {"finishedSize", 1}, {"transferred", transferred}});
    return rows(1)[0].speed;
  };
  EXPECT_EQ(report(100), 0);  // the clock starts; no sample yet
  h->clock.advance(999);
  EXPECT_EQ(report(500), 0);
  h->clock.advance(1);
  // The base is still 0, since the reports of 100 and 500 took no sample, so the speed is 700 - 0.
  EXPECT_EQ(report(700), 700);  // 1000 ms after the start
  h->clock.advance(500);
  EXPECT_EQ(report(900), 700);  // kept between samples
  h->clock.advance(500);
  // The clock is at 2000, a full second after the last sample. The 900 in between did not become
  // the base, so the speed is 1000 - 700 = 300.
  EXPECT_EQ(report(1000), 300);
}

TEST_F(CmFileModelTest, DeletionsFoldIntoTheirFolderAndTheCounterNetsThem) {
  select(1);
  // The paths cover both separators, a sibling that shares the prefix and the folder itself.
  for (const char* path : {"/d/a", "/d\\b", "/dX/c", "/d"})
    action("remove", {{"connId", 1}, {"id", 1}, {"path", path}, {"dir", false}});
  // All four reports carry id 1, yet each adds a row: deletions are appended without a search by
  // id.
  EXPECT_EQ(unread(1), 4);
  action("remove", {{"connId", 1}, {"id", 9}, {"path", "/d"}, {"dir", true}});
  std::vector<std::string> names;
  for (auto& r : rows(1)) names.push_back(r.fileName);
  // The sibling "/dX/c" and the folder's own earlier row stay; the two inside go.
  EXPECT_EQ(names, (std::vector<std::string>{"/dX/c", "/d", "/d"}));
  EXPECT_EQ(rows(1).back().action, CmFileAction::remove);
  EXPECT_EQ(rows(1).back().state, JobState::done);
  EXPECT_EQ(unread(1), 4 - 2 + 1);
  action("create_dir", {{"connId", 1}, {"id", 3}, {"path", "/new"}, {"dir", true}});
  action("rename", {{"connId", 1}, {"path", "/x"}, {"newName", "y"}});
  EXPECT_EQ(rows(1)[3].action, CmFileAction::createDir);
  EXPECT_EQ(rows(1)[4].fileName, "/x -> y");
  // A rename report has no id to read.
  EXPECT_EQ(rows(1)[4].id, 0);
  // The counter stood at 3 after the folding; the new folder and the rename add one each.
  EXPECT_EQ(unread(1), 5);
}

// The counter stays still for the connection on view while its rows are still stored, and the
// other connection is counted as usual.
TEST_F(CmFileModelTest, TheShownClientsRowsRaiseNoCounterWhileItsSidePageShows) {
  // Both are selected first so that both have a log; without one, the reports below would be
  // dropped and the counters would prove nothing.
  select(1);
  select(2);
  h->tabs.jumpTo(0, false);  // client 1's tab
  ASSERT_TRUE(QCoro::waitFor(h->chat->toggleCMSidePage()));
  // Has to hold for the test to mean something, because with the page closed client 1 would be
  // counted too.
  ASSERT_TRUE(h->chat->isShowCMSidePage());
  transfer(json::array({{{"connId", 1}, {"id", 1}}, {{"connId", 2}, {"id", 1}}}));
  // With no "dir" the deletion is taken as one of a plain file, so nothing is folded.
  action("remove", {{"connId", 1}, {"id", 2}, {"path", "/f"}});
  EXPECT_EQ(unread(1), 0);
  EXPECT_EQ(unread(2), 1);
  EXPECT_EQ(rows(1).size(), 2u);
}

TEST_F(CmFileModelTest, TheShownLogIsTheSelectedClientsAfterAZeroDelay) {
  // Calls the model directly instead of select, which would let the delay pass before the next
  // check.
  model->updateCurrentClientId(2);
  EXPECT_NE(model->shownLog(), model->logOf(2));
  int notified = 0;
  model->listen(model.get(), [&] { ++notified; });
  h->clock.runDue();
  EXPECT_EQ(model->shownLog(), model->logOf(2));
  // The switch itself gives one notice, and the listener was added before the clock ran so that it
  // is caught.
  EXPECT_EQ(notified, 1);
  transfer({{"connId", 2}, {"id", 5}});
  // A lower bound, because a report notifies for each object and once more at its end.
  EXPECT_GE(notified, 2);
  EXPECT_EQ(model->shownLog()->rows.size(), 1u);
}

TEST_F(CmFileModelTest, BadReportsAreLoggedAndKeepEarlierRows) {
  // Must be in place before the first report, since it is what the message counts below are read
  // from.
  klog::ScopedCapture capture;
  select(1);
  // A connection whose tab was never selected has no log.
  transfer({{"connId", 2}, {"id", 1}});
  action("rename", {{"connId", 2}, {"path", "/x"}, {"newName", "y"}});
  EXPECT_EQ(model->logOf(2), nullptr);
  // One from the transfer and one from the rename; both handlers stop at the missing log.
  EXPECT_EQ(capture.matching("jobTable should not be null").size(), 2u);
  // The first good object stays when the second fails.
  transfer(json::array({{{"connId", 1}, {"id", 1}}, {{"connId", 1}, {"id", 2}, {"totalSize", "big"}}}));
  // The text "big" throws while the second object's fields are being read, before a row is added
  // for it.
  EXPECT_EQ(rows(1).size(), 1u);
  model->onFileTransferLog({{"transfer", "{not json"}});
  model->onFileTransferLog({{"transfer", 5}});
  // Text is accepted for "id" alone, so a "connId" of "1" is refused.
  action("remove", {{"connId", "1"}, {"path", "/a"}});
  action("create_dir", json::array());
  // The three are the bad "totalSize", the broken JSON and the number in place of text. The failed
  // deletion and new folder are printed without this prefix.
  EXPECT_EQ(capture.matching("onFileTransferLog: ").size(), 3u);
  EXPECT_EQ(rows(1).size(), 1u);
  // Only the first key present is handled.
  model->onFileTransferLog({{"transfer", json({{"connId", 1}, {"id", 3}}).dump()},
                            {"rename", json({{"connId", 1}, {"path", "/p"}, {"newName", "q"}}).dump()}});
  ASSERT_EQ(rows(1).size(), 2u);
  // A missing "isRemote" reads as false, so this action shows that the row came from the transfer
  // and not from the rename.
  EXPECT_EQ(rows(1)[1].action, CmFileAction::localToRemote);
}

}  // namespace
}  // namespace korvane::testing
