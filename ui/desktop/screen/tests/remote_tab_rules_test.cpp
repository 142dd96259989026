// The remote-desktop window's own decisions: its method-call log keeps secrets out, the
// tab list texts, the session id check, the connection icon and fingerprint tooltip, and
// which entries the tab menu offers for which session.
#include <gtest/gtest.h>

#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "desktop/screen/remote_tab_rules.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// The log line must keep the values of password, connToken and switch_uuid out, while the harmless
// fields stay readable.
TEST(RemoteTabRules, MethodLogLineRedactsSecrets) {
  // The inner object is dumped and the text wrapped in a Json again, so args is a JSON string that
  // holds an object, not an object itself. The redaction has to find the keys inside that text.
  const Json args = Json(Json{{"id", "123456789"},
                              {"password", "hunter2-secret"},
                              {"connToken", "tok-abc-secret"},
                              {"switch_uuid", "sw-uuid-secret"},
                              {"display", 0}}
                             .dump());
  const QString line = remoteMethodLogLine("new_remote_desktop", args, 3);
  EXPECT_TRUE(line.startsWith("[Remote Page] call new_remote_desktop with args {")) << line.toStdString();
  EXPECT_TRUE(line.endsWith(" from window 3")) << line.toStdString();
  EXPECT_TRUE(line.contains("\"id\":\"123456789\""));
  for (const char* secret : {"hunter2-secret", "tok-abc-secret", "sw-uuid-secret"})
    EXPECT_FALSE(line.contains(secret)) << line.toStdString();
  // One marker each for password, connToken and switch_uuid. The id and display values are left
  // alone, so a redaction that grew too wide fails here just as one that missed a key does.
  EXPECT_EQ(line.count("<redacted>"), 3);
  // Plain texts and null go out as they are.
  EXPECT_EQ(remoteMethodLogLine("active_session", Json("123456789"), 0),
            "[Remote Page] call active_session with args 123456789 from window 0");
  // A default-constructed Json is null, and it prints as the bare word null.
  EXPECT_EQ(remoteMethodLogLine("get_remote_list", Json(), 1),
            "[Remote Page] call get_remote_list with args null from window 1");
}

// Both texts keep the order of the tabs and are empty for no tabs. The first joins peer ids with
// commas; the second joins each peer id and its session id with a comma and separates the pairs
// with semicolons.
TEST(RemoteTabRules, TabListTexts) {
  EXPECT_EQ(remoteListText({}), "");
  EXPECT_EQ(sessionIdListText({}), "");
  const QUuid a = QUuid::fromString(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  const QUuid b = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-000000000001"));
  const std::vector<RemoteTabEntry> tabs{{"123456789", a}, {"987654321", b}};
  EXPECT_EQ(remoteListText(tabs), "123456789,987654321");
  EXPECT_EQ(sessionIdListText(tabs),
            "123456789,3f2504e0-4f89-41d3-9a0c-0305e82c3301;987654321,00000000-0000-4000-8000-000000000001");
}

// A session id that is absent or null is fine and gives no id; one that is present but not a plain
// UUID text fails and leaves a log line.
TEST(RemoteTabRules, SessionIdMustBeAUuid) {
  DebugLog log;
  struct Case {
    Json args;
    bool ok;
    bool hasId;
    // Part of the line that must be logged, or nullptr when nothing may be logged.
    const char* logged;
  };
  // Upper and lower case are both accepted. The form in braces is refused although
  // QUuid::fromString would read it, so the check is stricter than Qt's parser. Arguments that are
  // an array count as having no session id.
  for (const Case& c : {
           Case{Json{{"id", "1"}}, true, false, nullptr},
           Case{Json{{"session_id", nullptr}}, true, false, nullptr},
           Case{Json{{"session_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}}, true, true, nullptr},
           Case{Json{{"session_id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}, true, true, nullptr},
           Case{Json{{"session_id", "not-a-uuid"}}, false, false, "[Remote Page] session_id is not a UUID: not-a-uuid"},
           Case{Json{{"session_id", ""}}, false, false, "[Remote Page] session_id is not a UUID: "},
           Case{Json{{"session_id", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"}}, false, false,
                "[Remote Page] session_id is not a UUID: {3f2504e0"},
           Case{Json{{"session_id", 42}}, false, false, "[Remote Page] session_id is not a text: 42"},
           Case{Json::array(), true, false, nullptr},
       }) {
    // The capture is built anew for each row: the last row expects no lines but follows rows that
    // do log.
    DebugLog::Capture cap(log);
    const SessionIdArg r = parseSessionIdArg(c.args, log);
    EXPECT_EQ(r.ok, c.ok) << c.args.dump();
    EXPECT_EQ(r.id.has_value(), c.hasId) << c.args.dump();
    if (c.logged) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.args.dump();
    } else {
      EXPECT_TRUE(cap.lines().empty()) << c.args.dump();
    }
    // Both accepted rows spell the same UUID in different case, and QUuid prints lower case, so
    // one expected text serves for both.
    if (r.id) {
      EXPECT_EQ(r.id->toString(QUuid::WithoutBraces), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    }
  }
}

TEST(RemoteTabRules, ConnectionIconAndFingerprintTooltip) {
  EXPECT_EQ(connectionIconAsset("secure", ""), "assets/secure.svg");
  EXPECT_EQ(connectionIconAsset("secure", "_relay"), "assets/secure_relay.svg");
  EXPECT_EQ(connectionIconAsset("insecure", ""), "assets/insecure.svg");
  EXPECT_EQ(connectionIconAsset("insecure", "_relay"), "assets/insecure_relay.svg");

  const QString forty = "0123456789012345678901234567890123456789";
  // The next two expectations rely on this exact length, so a miscounted literal ends the test
  // here.
  ASSERT_EQ(forty.size(), 40);
  EXPECT_EQ(fingerprintTooltipText(forty), forty);
  // Forty characters stay on one line; a 41st brings the break at index 39. In a spaced
  // fingerprint eight groups of four and seven spaces fill indexes 0 to 38, so index 39 is the
  // space after the eighth group.
  EXPECT_EQ(fingerprintTooltipText(forty + "X"), forty.left(39) + "\nX");
  // Groups of four split by spaces: the break replaces the space after the eighth group.
  EXPECT_EQ(fingerprintTooltipText("0011 2233 4455 6677 8899 aabb ccdd eeff 0011 2233"),
            "0011 2233 4455 6677 8899 aabb ccdd eeff\n0011 2233");
  EXPECT_EQ(fingerprintTooltipText(""), "");
}

TEST(RemoteTabRules, TabMenuEntriesFollowTheSession) {
  using E = RemoteTabMenuEntry;
  struct Case {
    const char* name;
    // Each row sets just the facts that matter to it; the rest keep their defaults, which the
    // first row shows to allow restart and keyboard input.
    RemoteTabMenuFacts facts;
    std::vector<E> want;
  };
  // These three entries end the menu in every row, whatever the session allows.
  const std::vector<E> tail{E::divider, E::copyFingerprint, E::close};
  auto with = [&](std::vector<E> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Moving a tab needs a second tab. Ctrl+Alt+Del is offered for Linux, and for Windows only with
  // sasEnabled. View only drops the insert entries but keeps restart, while Android keeps the lock
  // entry and has no restart.
  for (const Case& c : {
           Case{"linux, one tab", {.platform = "Linux"},
                with({E::toggleToolbar, E::restart, E::insertLock, E::insertCtrlAltDel})},
           Case{"windows without sas", {.platform = "Windows"}, with({E::toggleToolbar, E::restart, E::insertLock})},
           Case{"windows with sas", {.platform = "Windows", .sasEnabled = true},
                with({E::toggleToolbar, E::restart, E::insertLock, E::insertCtrlAltDel})},
           Case{"mac, two tabs", {.tabCount = 2, .platform = "Mac OS"},
                with({E::toggleToolbar, E::moveTab, E::restart, E::insertLock})},
           Case{"view only", {.platform = "Linux", .viewOnly = true}, with({E::toggleToolbar, E::restart})},
           Case{"no keyboard, no restart",
                {.restartPermission = false, .keyboardPermission = false, .platform = "Linux"},
                with({E::toggleToolbar})},
           Case{"android", {.platform = "Android"}, with({E::toggleToolbar, E::insertLock})},
       }) {
    EXPECT_EQ(remoteTabMenuEntries(c.facts), c.want) << c.name;
  }
  EXPECT_EQ(remoteTabMenuText(E::toggleToolbar, false), "Hide Toolbar");
  EXPECT_EQ(remoteTabMenuText(E::toggleToolbar, true), "Show Toolbar");
  // Four fields joined by commas, with the UUID written without the braces that QUuid::toString
  // adds by default.
  EXPECT_EQ(moveTabArgument(2, "123456789", QUuid::fromString(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"))),
            "2,123456789,3f2504e0-4f89-41d3-9a0c-0305e82c3301,RemoteDesktop");
}

TEST(RemoteTabRules, LoopCloseWindowGivesUpAfterTwentyRoundsAndStopsWhenHiddenOrATabReturns) {
  struct Case {
    const char* name;
    int hiddenAfter;  // close requests after which the window is hidden; -1 never
    int tabAfter;     // close requests after which a tab arrives; -1 never
    int wantAsks;
  };
  // The hooks are asked before each request, so a window hidden from the start gets none. With
  // hiddenAfter 19 the twentieth round finds it hidden and ends at 19 requests, not 20.
  for (const Case& c : {Case{"never closes", -1, -1, 20}, Case{"hidden at once", 0, -1, 0},
                        Case{"hidden after three", 3, -1, 3}, Case{"a tab returns", -1, 5, 5},
                        Case{"closes on the last round", 19, -1, 19}}) {
    VirtualTimerService timers;
    int asks = 0;
    std::vector<int64_t> at;
    // Both conditions depend on the number of requests so far, so the state changes only in answer
    // to a request.
    CloseLoopHooks hooks{
        .hasTab = [&] { return c.tabAfter >= 0 && asks >= c.tabAfter; },
        .isHidden = [&] { return c.hiddenAfter >= 0 && asks >= c.hiddenAfter; },
        .closeWindow =
            [&] {
              ++asks;
              at.push_back(timers.nowMs());
            },
    };
    auto task = loopCloseWindow(timers, hooks);
    // Twenty rounds of 100 ms take about 2 s, so 10 s lets every row come to its end.
    timers.advance(10'000);
    EXPECT_EQ(asks, c.wantAsks) << c.name;
    EXPECT_EQ(timers.activeCount(), 0u) << c.name;
    // The first request goes out without a wait and the others 100 ms apart, so the twentieth
    // falls at 1900 ms.
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int64_t>(i) * 100) << c.name;
  }
  // The window going away ends the wait without another request.
  VirtualTimerService timers;
  int asks = 0;
  auto task = loopCloseWindow(timers, {.hasTab = [] { return false; }, .isHidden = [] { return false; },
                                       .closeWindow = [&] { ++asks; }});
  // 250 ms covers the requests at 0, 100 and 200 ms and leaves the loop waiting for the one at
  // 300.
  timers.advance(250);
  EXPECT_EQ(asks, 3);
  // Ends that wait early; the further 10 s show that the loop left instead of going round again.
  timers.endSleeps();
  timers.advance(10'000);
  EXPECT_EQ(asks, 3);
  EXPECT_EQ(timers.activeCount(), 0u);
}

}  // namespace
}  // namespace korvane::testing
