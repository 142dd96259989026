// The shared terminal session of a peer on the stand-in core: counted per window, closed
// once at the last release, replaced when it was closed elsewhere, registered under
// "terminal_" + peer id while held.
#include <gtest/gtest.h>

#include "desktop/pages/terminal_connection_manager.hpp"
#include "instance_context_fixture.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Checks how terminal sessions are shared and counted, using the recorded core calls, the log and
// the registry as evidence. Each test takes sessions through getConnection and compares the
// returned pointers and the count per peer. Releases then lower that count, and session_close is
// expected only once it reaches zero. Closing is observed by pumping events until the call shows
// up. SetUp binds one context, and the window test binds a second to show that counts are kept per
// context.
class TerminalConnectionManagerTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
  }
  static std::vector<json> closes() { return calls("session_close"); }
  InstanceContext* ctx_ = nullptr;
};

TEST_F(TerminalConnectionManagerTest, PagesOfOnePeerShareOneSessionThatTheLastReleaseCloses) {
  using M = TerminalConnectionManager;
  // The capture has to exist before the first getConnection, since the creation messages checked
  // below are logged during that call.
  DebugLog::Capture log(ctx_->log());
  auto a = M::getConnection(*ctx_, "111", "pw", false, true, std::nullopt);
  auto b = M::getConnection(*ctx_, "111", "pw", false, true, std::nullopt);
  auto c = M::getConnection(*ctx_, "111", "pw", false, true, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(M::getTerminalCount(*ctx_, "111"), 3);
  EXPECT_TRUE(M::hasConnection(*ctx_, "111"));
  EXPECT_EQ(ctx_->registry().tryFind<FFI>("terminal_111"), a);
  EXPECT_TRUE(log.contains("[TerminalConnectionManager] Creating new terminal connection for peer 111"));
  EXPECT_TRUE(log.contains("[TerminalConnectionManager] New connection created. Total connections: 1"));
  EXPECT_TRUE(log.contains("[TerminalConnectionManager] Reusing existing connection for peer 111. Reference count: 3"));
  auto adds = calls("session_add_sync");
  // This must stop the test on a mismatch, because adds[0] is read next. Three gets with a single
  // add show that the session was reused.
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["id"], "111");
  EXPECT_EQ(adds[0]["isTerminal"], true);
  EXPECT_EQ(adds[0]["forceRelay"], true);

  // Another peer has its own session.
  auto other = M::getConnection(*ctx_, "222", "", false, false, std::nullopt);
  EXPECT_NE(other, a);
  EXPECT_EQ(M::getTerminalCount(*ctx_, "222"), 1);

  // Two releases take the count from 3 to 1, so the session must stay open.
  M::releaseConnection(*ctx_, "111");
  M::releaseConnection(*ctx_, "111");
  EXPECT_EQ(M::getTerminalCount(*ctx_, "111"), 1);
  EXPECT_TRUE(log.contains("[TerminalConnectionManager] Connection still in use. New ref count: 1"));
  EXPECT_TRUE(closes().empty());
  M::releaseConnection(*ctx_, "111");
  EXPECT_TRUE(log.contains("[TerminalConnectionManager] Closing connection for peer 111 (last reference)"));
  ASSERT_TRUE(pumpUntil([&] { return closes().size() == 1; }));
  // The test's own pointer keeps the session object alive after the manager has dropped it, so its
  // id can still be read here.
  EXPECT_EQ(closes()[0]["sessionId"], a->sessionId().toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(M::getTerminalCount(*ctx_, "111"), 0);
  EXPECT_FALSE(M::hasConnection(*ctx_, "111"));
  EXPECT_EQ(M::getExistingConnection(*ctx_, "111"), nullptr);
  EXPECT_EQ(ctx_->registry().tryFind<FFI>("terminal_111"), nullptr);
  // A further release, or one of a peer that never had a session, does nothing.
  M::releaseConnection(*ctx_, "111");
  M::releaseConnection(*ctx_, "333");
  // Pumping gives a wrongly queued second close the chance to be recorded before the count is
  // checked.
  pump();
  EXPECT_EQ(closes().size(), 1u);
  EXPECT_EQ(M::getTerminalCount(*ctx_, "222"), 1);
}

TEST_F(TerminalConnectionManagerTest, ASessionClosedElsewhereIsReplacedWithTheCountStartingAgain) {
  using M = TerminalConnectionManager;
  auto first = M::getConnection(*ctx_, "111", "", false, false, std::nullopt);
  // Raises the count to 2, so that the 1 expected after the replacement proves a restart rather
  // than a carried-over count.
  M::getConnection(*ctx_, "111", "", false, false, std::nullopt);
  // Closes the session directly, without a release, so the manager keeps its entry: hasConnection
  // turns false while getExistingConnection still returns the closed session.
  QCoro::waitFor(first->close());
  EXPECT_FALSE(M::hasConnection(*ctx_, "111"));
  EXPECT_EQ(M::getExistingConnection(*ctx_, "111"), first);
  auto second = M::getConnection(*ctx_, "111", "", false, false, std::nullopt);
  EXPECT_NE(second, first);
  EXPECT_EQ(M::getTerminalCount(*ctx_, "111"), 1);
  EXPECT_EQ(ctx_->registry().tryFind<FFI>("terminal_111"), second);
  EXPECT_EQ(calls("session_add_sync").size(), 2u);
}

TEST_F(TerminalConnectionManagerTest, EachWindowKeepsItsOwnSessions) {
  using M = TerminalConnectionManager;
  InstanceContext& other = boundContext();
  auto mine = M::getConnection(*ctx_, "111", "", false, false, std::nullopt);
  auto theirs = M::getConnection(other, "111", "", false, false, std::nullopt);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(M::getTerminalCount(*ctx_, "111"), 1);
  EXPECT_EQ(M::getTerminalCount(other, "111"), 1);
  M::releaseConnection(other, "111");
  EXPECT_TRUE(M::hasConnection(*ctx_, "111"));
  M::releaseConnection(*ctx_, "111");
  // One close per context, although both sessions are for peer 111.
  ASSERT_TRUE(pumpUntil([&] { return calls("session_close").size() == 2; }));
}

}  // namespace
}  // namespace korvane::testing
