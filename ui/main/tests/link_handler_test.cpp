// Links and option lists handled by a real main window over the stand-in core.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/pages/terminal_page.hpp"
#include "desktop/pages/terminal_tab_page.hpp"
#include "main/link_handler.hpp"
#include "main/session_access.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Each test drives the main window through link or option input and reads the outcome from what
// the fixture records: launched windows in `opened`, core calls in the journal, and toasts
// collected here.
class LinkHandlerTest : public ShellTest {
 protected:
  void startMain() {
    // Must be assigned before started(), which runs it on the new context, so the replaced access
    // profile and toast hooks are in place when start-up uses them.
    prepare = [this](InstanceContext& ctx) {
      SessionAccess& access = ctx.single<SessionAccess>();
      // Reads the member at each call, so a test picks the profile by setting `profile` before the
      // link is handled.
      access.storedAccessProfile = [this] { return profile; };
      access.showToast = [this](const QString& t) { toasts.push_back(t); };
    };
    main = &started({});
    ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(*main).activeWindows() == std::vector<int>{0}; }));
  }
  std::vector<json> newWindows() const {
    std::vector<json> out;
    // The last argument of each launch is the window's JSON request. With exceptions off, bad text
    // gives a discarded value instead of throwing.
    for (const QStringList& a : opened) out.push_back(json::parse(a.back().toStdString(), nullptr, false));
    return out;
  }
  std::vector<std::string> callsSince(std::size_t from) {
    auto all = journalCalls(standin::journal());
    // Clamping `from` keeps the iterator within the vector: a mark beyond the end gives an empty
    // list, not undefined behaviour.
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  InstanceContext* main = nullptr;
  AccessProfile profile = AccessProfile::admin;
  std::vector<QString> toasts;
};

TEST_F(LinkHandlerTest, RequestRunsAfterTheCallReturns) {
  startMain();
  // The upper-case PASSWORD key must still be recognised, and relay=0 must still force the relay:
  // the key's presence counts, not its value.
  EXPECT_TRUE(handleUriLink(*main, {}, std::nullopt, QString("korvane://123456789/r?PASSWORD=pw&relay=0")));
  // Checked before any event loop turn: the call answers true first and the window request follows
  // from the loop.
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  json req = newWindows().back();
  EXPECT_EQ(req["type"], 1);
  EXPECT_EQ(req["id"], "123456789/r");  // no relay normalisation here
  EXPECT_EQ(req["password"], "pw");
  EXPECT_EQ(req["forceRelay"], true);
}

// How a terminal is asked for as administrator, then as an ordinary one: by option lists,
// or as the peer cards do it (setEnvTerminalAdmin, then the window manager's request).
struct TerminalAdminCase {
  const char* name;
  bool byLink;
};

class TerminalAdmin : public LinkHandlerTest, public ::testing::WithParamInterface<TerminalAdminCase> {
 protected:
  // Both ways must lead to the same window request, so the test body can hold one set of
  // expectations for either parameter.
  void request(const QString& id, bool admin) {
    if (GetParam().byLink) {
      QStringList args{admin ? "--terminal-admin" : "--terminal", id, "--relay"};
      EXPECT_TRUE(handleUriLink(*main, args));
      return;
    }
    if (admin) setEnvTerminalAdmin(*main);
    SessionRequest r;
    // Matches the --relay option of the link way, so forceRelay is expected true in both.
    r.forceRelay = true;
    run(korvaneWinManager(*main).newTerminal(id, r));
  }
  static int64_t added(const char* which) { return standin::counter(standin::counters(), which); }
};

TEST_P(TerminalAdmin, HoldsForItsOwnRequestOnly) {
  startMain();
  // Indexes the raw journal with a mark counted by journalCalls, so it relies on both having one
  // entry per call.
  auto envCalls = [](std::size_t from) {
    std::vector<json> out;
    json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i)
      if (j[i]["call"] == "main_set_env") out.push_back(j[i]["args"]);
    return out;
  };
  // Taken after start-up, so environment calls made while the main window started are not counted.
  std::size_t mark = journalCalls(standin::journal()).size();
  request("7", true);
  ASSERT_TRUE(pumpUntil([&] { return added("terminal_admin_sessions_added") == 1; }));
  EXPECT_EQ(added("terminal_sessions_added"), 0);
  // Set for the window's session add only, and emptied right after it.
  const json kSet = {{"key", "IS_TERMINAL_ADMIN"}, {"value", "Y"}};
  const json kCleared = {{"key", "IS_TERMINAL_ADMIN"}, {"value", ""}};
  // Comparing the whole list checks order and number too: one set followed by one clear, with
  // nothing repeated.
  EXPECT_EQ(envCalls(mark), (std::vector<json>{kSet, kCleared}));
  json first = newWindows().back();
  EXPECT_EQ(first["type"], 5);
  EXPECT_EQ(first["id"], "7");
  EXPECT_EQ(first["forceRelay"], true);
  EXPECT_EQ(first["isTerminalAdmin"], true);
  const char* v = std::getenv("IS_TERMINAL_ADMIN");
  // An unset variable and an empty one both pass, since getenv may return null.
  EXPECT_EQ(std::string(v ? v : ""), "");
  InstanceContext* w1 = instance(1);
  ASSERT_NE(w1, nullptr);
  auto* screen1 = hub->window(1)->findChild<TerminalTabPage*>();
  ASSERT_NE(screen1, nullptr);
  ASSERT_NE(screen1->page("7_1"), nullptr);
  EXPECT_TRUE(screen1->page("7_1")->args().admin);

  // A plain terminal afterwards neither sets nor finds the variable.
  mark = journalCalls(standin::journal()).size();
  request("8", false);
  ASSERT_TRUE(pumpUntil([&] { return added("terminal_sessions_added") == 1; }));
  // Still 1 from the first request: the plain terminal must not be added as an administrator
  // session.
  EXPECT_EQ(added("terminal_admin_sessions_added"), 1);
  EXPECT_TRUE(envCalls(mark).empty());
  json second = newWindows().back();
  EXPECT_EQ(second["id"], "8");
  // The key must be absent altogether; a false value would fail here.
  EXPECT_FALSE(second.contains("isTerminalAdmin"));
  // Read again because a pointer from an earlier getenv may no longer be valid once the
  // environment has changed.
  v = std::getenv("IS_TERMINAL_ADMIN");
  EXPECT_EQ(std::string(v ? v : ""), "");
  auto* screen2 = hub->window(2)->findChild<TerminalTabPage*>();
  ASSERT_NE(screen2, nullptr);
  ASSERT_NE(screen2->page("8_1"), nullptr);
  EXPECT_FALSE(screen2->page("8_1")->args().admin);
  saveShot(hub->window(1), QString("terminal-admin-") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalAdmin,
                         ::testing::Values(TerminalAdminCase{"link", true}, TerminalAdminCase{"peer_card", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// One input to handleUriLink with the profile in force, the expected return value and the expected
// number of toasts. An empty `uriString` means that no link is passed.
struct HandleCase {
  const char* name;
  QStringList cmdArgs;
  std::optional<QString> uriString;
  AccessProfile profile;
  bool handled;
  int toasts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HandleCase; failures then print the case name instead of raw bytes.
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class HandleTable : public LinkHandlerTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleTable, AnswersAndOpens) {
  const HandleCase& c = GetParam();
  profile = c.profile;
  startMain();
  EXPECT_EQ(handleUriLink(*main, c.cmdArgs, std::nullopt, c.uriString), c.handled);
  // Requests run after the call returns, so without this the checks below could pass before a
  // wrongly opened window shows up.
  pump();
  EXPECT_EQ(static_cast<int>(toasts.size()), c.toasts);
  // Only the refused side is checked: a handled link need not open a window, as with the bare
  // scheme, which just shows the main one.
  if (!c.handled) {
    EXPECT_TRUE(opened.empty());
  }
}

// Only refusals by profile show a toast: a client may --connect but gets one toast for --terminal,
// and a guest gets one for --connect. The other unhandled inputs return false silently.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HandleTable,
    ::testing::Values(
        HandleCase{"scheme_only_shows_main", {}, QString("korvane://"), AccessProfile::guest, true, 0},
        HandleCase{"unparseable", {}, QString("korvane://1 2"), AccessProfile::admin, false, 0},
        HandleCase{"nothing_given", {}, std::nullopt, AccessProfile::admin, false, 0},
        HandleCase{"config_link", {}, QString("korvane://config/x"), AccessProfile::admin, false, 0},
        HandleCase{"guest_refused", {"--connect", "1"}, std::nullopt, AccessProfile::guest, false, 1},
        HandleCase{"client_desktop", {"--connect", "1"}, std::nullopt, AccessProfile::client, true, 0},
        HandleCase{"client_terminal", {"--terminal", "1"}, std::nullopt, AccessProfile::client, false, 1},
        HandleCase{"password_without_value", {"--connect", "1", "--password"}, std::nullopt, AccessProfile::admin,
                   false, 0},
        HandleCase{"kind_without_value", {"--connect"}, std::nullopt, AccessProfile::admin, false, 0},
        HandleCase{"link_as_first_argument", {"korvane://file-transfer/9", "--connect", "1"}, std::nullopt,
                   AccessProfile::admin, true, 0},
        HandleCase{"link_without_id_as_argument", {"korvane://file-transfer/"}, std::nullopt, AccessProfile::admin,
                   false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LinkHandlerTest, LaunchLinkAndArrivingLinks) {
  startMain();
  EXPECT_FALSE(run(initUniLinks(*main, std::nullopt)));
  // A null string counts as no launch link, just like nullopt.
  EXPECT_FALSE(run(initUniLinks(*main, QString())));
  DebugLog::Capture capture(main->log());
  EXPECT_TRUE(run(initUniLinks(*main, QString("korvane://file-transfer/9?password=hidden"))));
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(newWindows().back()["type"], 2);
  // With false the link goes to the core instead of opening here, and it must arrive whole,
  // password included.
  run(onArrivingLink(*main, QString("korvane://55?password=hidden"), false));
  EXPECT_EQ(lastCall("send_url_scheme")["args"]["url"], "korvane://55?password=hidden");
  run(onArrivingLink(*main, std::nullopt));
  for (const std::string& l : capture.lines()) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
  // Guards the loop above, which would pass without checking anything if no line had been
  // captured.
  EXPECT_FALSE(capture.lines().empty());
}


// Two subscriptions share one stream: `here` opens links in this process and `toCore` forwards
// them, so a single delivery must have both effects.
TEST_F(LinkHandlerTest, ArrivingLinksFromTheStream) {
  startMain();
  UriLinkStream& stream = main->single<UriLinkStream>();
  DebugLog::Capture capture(main->log());
  UriLinkStream::Subscription here = listenUniLinks(*main);
  UriLinkStream::Subscription toCore = listenUniLinks(*main, false);
  EXPECT_TRUE(here.active());
  stream.deliver(QString("korvane://file-transfer/9?password=hidden"));
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(newWindows().back()["type"], 2);
  EXPECT_EQ(newWindows().back()["password"], "hidden");
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("send_url_scheme").is_null(); }));
  EXPECT_EQ(lastCall("send_url_scheme")["args"]["url"], "korvane://file-transfer/9?password=hidden");

  stream.deliver(std::nullopt);
  stream.fail("stream closed");
  pump();
  auto lines = capture.lines();
  // Two, because each subscription reports the missing link, and likewise the error, for itself.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "uniLinks: the link is missing"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "uniLinks error: stream closed"), 2);
  for (const std::string& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;

  // Ended subscriptions hear nothing more.
  here.cancel();
  // Assigning an empty subscription over a live one must end it just as cancel() does.
  toCore = UriLinkStream::Subscription();
  EXPECT_FALSE(here.active());
  std::size_t windows = opened.size();
  std::size_t mark = journalCalls(standin::journal()).size();
  stream.deliver(QString("korvane://connect/5"));
  // Gives a late delivery the chance to show up before the counts are compared with those taken
  // above.
  pump();
  EXPECT_EQ(opened.size(), windows);
  auto calls = callsSince(mark);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_url_scheme"), 0);
}

}  // namespace
}  // namespace korvane::testing
