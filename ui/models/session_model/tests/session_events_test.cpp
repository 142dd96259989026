// The session event table and the handlers behind its rows, on the stand-in core: each
// name reaches its own row, permissions and session switches reach the window's per-peer
// states, and peer information fills the displays with every index checked.
#include <QClipboard>
#include <QGuiApplication>

#include "bridge_fixture.hpp"
#include "common/timer_service.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/session_model/relative_mouse_model.hpp"
#include "models/session_model/session_events.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Session rows that name a peer are checked against this id: the callbacks given a peer id put it
// in front of what they record, so an expected entry reads "123456789 keyboard off".
constexpr const char* kPeer = "123456789";

// Puts one FFI session in a window made of recording callbacks: what the handlers tell the window
// lands in `seen` as text, in order, so a test compares plain lists. Events are dispatched
// directly instead of arriving on the session's stream, which is not started here.
class SessionEventsTest : public BridgeTest {
 protected:
  // A session of kPeer in a window of `kind`, with the window's parts recorded.
  std::unique_ptr<FFI> session(SessionWindow::Kind kind = SessionWindow::Kind::remoteDesktop,
                               json scenario = {{"session", {{"displays", json::array()}, {"fps", 0}}}}) {
    // The default scenario has no displays, so the ones a test sees come from the events it
    // dispatches.
    standin::scenario(scenario);
    core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    SessionEnv env;
    env.log = &log;
    env.timers = &timers;
    env.renderTextures = false;
    // The environment holds plain pointers to the fixture's log, timers and host, so the returned
    // FFI must be gone before the fixture is. Tests keep it in a local variable, which ensures
    // that.
    env.input.relativeHost = &host;
    env.input.timers = &timers;
    SessionWindow& w = env.window;
    w.kind = kind;
    w.setCurrentDisplay = [this](const std::string& p, int d) { seen.push_back(p + " current " + std::to_string(d)); };
    w.setKeyboardEnabled = [this](const std::string& p, bool on) { seen.push_back(p + " keyboard " + (on ? "on" : "off")); };
    w.setPrivacyMode = [this](const std::string& p, const std::string& k) { seen.push_back(p + " privacy " + k); };
    w.setBlockInput = [this](const std::string& p, bool on) { seen.push_back(p + " block " + (on ? "on" : "off")); };
    w.setShowRemoteCursor = [this](const std::string& p, bool on) {
      seen.push_back(p + " remote cursor " + (on ? "on" : "off"));
    };
    w.msgBox = [this](const QUuid&, const QString& type, const QString& title, const QString& text, const QString&) {
      seen.push_back(("msgbox " + type + "|" + title + "|" + text).toStdString());
    };
    w.showToast = [this](const QString& t) { seen.push_back("toast " + t.toStdString()); };
    // The strings are taken by value because a coroutine keeps its parameters in its own frame;
    // references could dangle once the caller moves on.
    w.changePersonalHashPassword = [this](QString id, QString hash) -> QCoro::Task<bool> {
      seen.push_back(("hash " + id + " " + hash).toStdString());
      co_return true;
    };
    return std::make_unique<FFI>(*core, QUuid::createUuid(), kPeer, std::move(env));
  }
  // Adds the session in the core (so its options and toggles are kept there).
  void add(FFI& f) {
    // The core gets the FFI's own session id, so a handler asking for an option or toggle by that
    // id finds this session. An empty answer means success; otherwise the answer is the error
    // text. Needs session() first, which sets `core`.
    EXPECT_EQ(core->ffiBind().sessionAddSync(f.sessionId(), kPeer, false, false, false, false, false, "", false, "",
                                             false, std::nullopt),
              "");
  }
  // Binds the rows to a fresh dispatcher for each event and blocks until the handler's task ends,
  // so model state can be checked on return. Calls to the core that a handler does not wait for
  // may still be under way; tests use pumpUntil for those.
  void dispatch(FFI& f, json event) {
    SessionEventDispatcher d(&log);
    bindSessionEvents(d, f.parent(), f.sessionId(), kPeer);
    QCoro::waitFor(d.dispatch(std::move(event)));
  }
  // The values are text, as the core sends them: `displays` and `features` are JSON written inside
  // a JSON string, and `current` is a string so that a test can pass "-1" or "7".
  json peerInfo(json displays, std::string current = "0") {
    return {{"name", "peer_info"},      {"version", "1.4.2"},        {"platform", "Windows"},
            {"sas_enabled", "false"},   {"current_display", current}, {"displays", displays.dump()},
            {"features", R"({"privacy_mode":true})"}};
  }
  // Lays n displays of 1920x1080 side by side: with n = 2 the first spans x 0 to 1920 and the
  // second 1920 to 3840.
  static json displays(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"x", 1920 * i}, {"y", 0}, {"width", 1920}, {"height", 1080}});
    return list;
  }
  // Collects the arguments of the journalled calls with this name in journal order, so back() is
  // the latest one. Check that the list is not empty before using back().
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }

  DebugLog log;
  VirtualTimerService timers;
  RelativeMouseHost host;
  PlatformFFI* core = nullptr;
  // Keeps growing across sessions and dispatches; a test that runs several cases clears it before
  // each.
  std::vector<std::string> seen;
};

// Gives the names in the table a counting handler, dispatches each once, then sends events the
// table has no row for.
TEST_F(SessionEventsTest, EveryNameRunsItsOwnRowAndOtherNamesAreLogged) {
  DebugLog::Capture cap(log);
  SessionEventDispatcher d(&log);
  std::map<std::string, int> ran;
  // Each handler holds its own copy of the name, so an event routed to the wrong row fails the
  // comparison inside the handler, and the counters show a row that ran twice.
  for (auto name : kSessionEventNames)
    ASSERT_TRUE(d.bind(name, [&ran, n = std::string(name)](const json& e) -> QCoro::Task<> {
      EXPECT_EQ(e["name"], n);
      ++ran[n];
      co_return;
    }));
  EXPECT_FALSE(d.bind("send_empty_dirs", nullptr));
  for (auto name : kSessionEventNames) QCoro::waitFor(d.dispatch({{"name", name}, {"x", "1"}}));
  // This literal pins the size of the table: adding or removing a name in kSessionEventNames means
  // changing it too.
  ASSERT_EQ(ran.size(), 50u);
  for (auto& [name, n] : ran) EXPECT_EQ(n, 1) << name;
  EXPECT_TRUE(cap.lines().empty());
  // Outside the table: the correct spelling of "send_emptry_dirs", no name, a name of another type,
  // not a map.
  for (json e : {json{{"name", "send_empty_dirs"}}, json{{"x", 1}}, json{{"name", 5}}, json::array()})
    QCoro::waitFor(d.dispatch(e));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"Event is not handled in the fixed branch: send_empty_dirs",
                                                   "Session event without a name, dropped",
                                                   "Session event without a name, dropped",
                                                   "Session event without a name, dropped"}));
  // A failing handler ends only its own event.
  d.bind("toast", [](const json&) -> QCoro::Task<> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine: the exception is then stored in the task
    // and surfaces when the dispatcher awaits it, not while the handler is being called.
    co_return;
  });
  // The second bind replaced the counting handler of "toast". The msgbox event sent next must
  // still run, which takes its counter from 1 to 2.
  QCoro::waitFor(d.dispatch({{"name", "toast"}}));
  QCoro::waitFor(d.dispatch({{"name", "msgbox"}}));
  EXPECT_TRUE(cap.contains("Session event toast failed: boom"));
  EXPECT_EQ(ran["msgbox"], 2);
}

TEST_F(SessionEventsTest, RowsActOnlyInTheWindowsTheyBelongTo) {
  // `seen` and `lines` are complete expected lists, so two empty ones mean the event is accepted
  // with no effect and no complaint. Values are matched exactly: "on" blocks input while "ON"
  // unblocks it, and the id "7x" drops the chat event instead of being read as 7.
  struct Case {
    const char* name;
    SessionWindow::Kind kind;
    json event;
    std::vector<std::string> seen;
    std::vector<std::string> lines;
  } cases[] = {
      {"accepted silently", SessionWindow::Kind::remoteDesktop, {{"name", "selected_files"}}, {}, {}},
      {"spelt as the core does", SessionWindow::Kind::remoteDesktop, {{"name", "send_emptry_dirs"}}, {}, {}},
      {"recording in a file window", SessionWindow::Kind::fileTransfer, {{"name", "record_status"}, {"start", "true"}},
       {}, {}},
      {"hash in the main window", SessionWindow::Kind::main,
       {{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "p1"}, {"hash", "h1"}}, {"hash p1 h1"}, {}},
      {"hash without a hash", SessionWindow::Kind::main,
       {{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "p1"}}, {}, {}},
      {"hash in a remote window", SessionWindow::Kind::remoteDesktop,
       {{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "p1"}, {"hash", "h1"}}, {}, {}},
      {"blocked input", SessionWindow::Kind::remoteDesktop, {{"name", "update_block_input_state"}, {"input_state", "on"}},
       {std::string(kPeer) + " block on"}, {}},
      {"free input", SessionWindow::Kind::remoteDesktop, {{"name", "update_block_input_state"}, {"input_state", "ON"}},
       {std::string(kPeer) + " block off"}, {}},
      {"chat id not a number", SessionWindow::Kind::remoteDesktop,
       {{"name", "chat_server_mode"}, {"id", "7x"}, {"text", "hi"}}, {},
       {"chat_server_mode: \"id\" is not a decimal number, dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    auto f = session(c.kind);
    // Capturing starts after the session is built, so lines logged while it is constructed cannot
    // disturb the exact comparison below.
    DebugLog::Capture cap(log);
    dispatch(*f, c.event);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(cap.lines(), c.lines);
  }
}

TEST_F(SessionEventsTest, ClipboardChatAndElevationReachTheirModels) {
  auto f = session();
  dispatch(*f, {{"name", "clipboard"}, {"content", "abc"}});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "abc");
  dispatch(*f, {{"name", "portable_service_running"}, {"running", "true"}});
  EXPECT_TRUE(f->elevationModel().running);
  // The capitalised value is not just ignored: it takes `running` from true back to false, since
  // only the exact "true" counts.
  dispatch(*f, {{"name", "portable_service_running"}, {"running", "True"}});
  EXPECT_FALSE(f->elevationModel().running);
  dispatch(*f, {{"name", "on_voice_call_waiting"}});
  EXPECT_EQ(f->chatModel().voiceCallStatus(), VoiceCallStatus::waitingForResponse);
  // Peer information starts the call state afresh.
  dispatch(*f, peerInfo(displays(1)));
  EXPECT_EQ(f->chatModel().voiceCallStatus(), VoiceCallStatus::notStarted);
  dispatch(*f, {{"name", "chat_client_mode"}, {"text", "hello"}});
  // The event names no sender, so the message is filed under the window's peer together with the
  // client mode id.
  ASSERT_NE(f->chatModel().thread(MessageKey{kPeer, ChatModel::clientModeID}), nullptr);
  // A chat event for a session that is gone is dropped.
  SessionEventDispatcher d(&log);
  // Bound by hand because dispatch() needs a living session: here the rows are bound while the
  // session exists and run after it is destroyed. They must notice that it is gone before touching
  // a model, and do so without logging.
  bindSessionEvents(d, f->parent(), f->sessionId(), kPeer);
  f.reset();
  DebugLog::Capture cap(log);
  QCoro::waitFor(d.dispatch({{"name", "chat_client_mode"}, {"text", "late"}}));
  QCoro::waitFor(d.dispatch({{"name", "peer_info"}, {"current_display", "0"}}));
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(SessionEventsTest, PermissionsAreGrantedOnlyByTheExactTrue) {
  // `after` is the whole permission map, which starts with clipboard granted. Clipboard must
  // survive events that do not mention it, so an event is merged into the map and does not replace
  // it. In a file transfer session the lost keyboard is stored, but the window is not told.
  struct Case {
    const char* name;
    ConnType type;
    bool relative;
    json event;
    std::map<std::string, bool> after;
    std::vector<std::string> seen;
  } cases[] = {
      {"withheld keyboard", ConnType::defaultConn, false,
       {{"name", "permission"}, {"keyboard", "false"}},
       {{"keyboard", false}, {"clipboard", true}},
       {std::string(kPeer) + " keyboard off"}},
      {"capitals withhold", ConnType::defaultConn, false,
       {{"name", "permission"}, {"keyboard", "TRUE"}, {"audio", "true"}},
       {{"keyboard", false}, {"clipboard", true}, {"audio", true}},
       {std::string(kPeer) + " keyboard off"}},
      {"lost in relative mode", ConnType::defaultConn, true,
       {{"name", "permission"}, {"keyboard", "false"}},
       {{"keyboard", false}, {"clipboard", true}},
       {std::string(kPeer) + " keyboard off", "toast rel-mouse-permission-lost-tip"}},
      {"a file window's grants", ConnType::fileTransfer, false,
       {{"name", "permission"}, {"keyboard", "false"}},
       {{"keyboard", false}, {"clipboard", true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    auto f = session();
    // The kind is set directly because start(), which would derive it from its options, is not
    // called.
    f->parent()->connType = c.type;
    f->ffiModel().permissions["clipboard"] = true;
    InputModel& input = f->inputModel();
    if (c.relative) input.relativeMouseMode.set(true);
    DebugLog::Capture cap(log);
    dispatch(*f, c.event);
    EXPECT_EQ(f->ffiModel().permissions, c.after);
    EXPECT_FALSE(f->ffiModel().permissions.count("name"));
    EXPECT_EQ(seen, c.seen);
    // Holds in all cases, but it matters in the one that switched relative mode on: losing the
    // keyboard permission has to switch it off again, along with the toast.
    EXPECT_FALSE(input.relativeMouseMode());
    EXPECT_TRUE(cap.contains("updatePermission: {"));
    // The cached data hands over the same grants.
    EXPECT_EQ(f->ffiModel().cachedPeerData.permissions, c.after);
  }
}

// The session is added to the core here because the handlers read toggles and options back from
// it, not from the event alone.
TEST_F(SessionEventsTest, ViewOnlyPrivacyModeAndSyncedOptions) {
  auto f = session();
  add(*f);
  FfiModel& m = f->ffiModel();
  // View-only depends on the peer's version: 1.1.9 is refused without telling the window anything,
  // and 1.2.0 is accepted.
  m.pi.version = "1.1.9";
  m.setViewOnly(kPeer, true);
  EXPECT_FALSE(m.viewOnly);
  EXPECT_TRUE(seen.empty());
  m.pi.version = "1.2.0";
  m.setViewOnly(kPeer, true);
  EXPECT_TRUE(m.viewOnly);
  // Leaving view-only, the remote cursor follows the session's toggle (off here).
  dispatch(*f, {{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", false}});
  EXPECT_FALSE(m.viewOnly);
  // The first entry comes from entering view-only through setViewOnly, the second from leaving it
  // through the event.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kPeer) + " remote cursor on",
                                            std::string(kPeer) + " remote cursor off"}));
  {
    DebugLog::Capture cap(log);
    // This event needs a real JSON boolean, unlike permissions, which arrive as text. The string
    // "true" therefore leaves view-only off.
    dispatch(*f, {{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", "true"}});
    EXPECT_FALSE(m.viewOnly);
    EXPECT_TRUE(cap.contains("sync_peer_option: \"view-only\" without a boolean \"v\", ignored"));
  }
  seen.clear();
  // Privacy mode: off, then on without a stored implementation, then with one.
  dispatch(*f, {{"name", "update_privacy_mode"}});
  // The lambda is a temporary that captures by reference. It lives until the end of the full
  // expression, and waitFor finishes inside that expression, so the coroutine does not outlive its
  // captures.
  QCoro::waitFor([&]() -> QCoro::Task<> { co_await core->ffiBind().sessionToggleOption(f->sessionId(), "privacy-mode"); }());
  dispatch(*f, {{"name", "update_privacy_mode"}});
  QCoro::waitFor([&]() -> QCoro::Task<> {
    co_await core->ffiBind().sessionPeerOption(f->sessionId(), "privacy-mode-impl-key", "privacy_mode_impl_virtual_display");
  }());
  dispatch(*f, {{"name", "update_privacy_mode"}});
  // One entry for each of the three events: an empty key while the mode is off,
  // privacy_mode_impl_mag as the fallback when it is on with no stored key, then the stored key
  // itself.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kPeer) + " privacy ",
                                            std::string(kPeer) + " privacy privacy_mode_impl_mag",
                                            std::string(kPeer) + " privacy privacy_mode_impl_virtual_display"}));
}

// Sends peer information twice, first with display 1 in view and then with -1, which stands for
// all displays.
TEST_F(SessionEventsTest, PeerInformationFillsTheDisplaysAndReportsTheirSize) {
  auto f = session();
  add(*f);
  FfiModel& m = f->ffiModel();
  dispatch(*f, peerInfo(displays(2), "1"));
  EXPECT_EQ(m.pi.version, "1.4.2");
  EXPECT_TRUE(m.pi.isSupportMultiUiSession);
  EXPECT_EQ(m.pi.currentDisplay, 1);
  EXPECT_EQ(m.pi.primaryDisplay, 1);
  EXPECT_EQ(m.pi.displaysCount, 2);
  EXPECT_TRUE(m.pi.features.privacyMode);
  EXPECT_TRUE(m.pi.isSet);
  EXPECT_TRUE(f->elevationModel().canElevate);
  EXPECT_FALSE(m.cachedPeerData.peerInfo.contains("resolutions"));
  // Edges, not a size: display 1 starts at x = 1920 and is 1920 wide, so its right edge is 3840.
  EXPECT_EQ(m.lastDisplaysRect, (RemoteRect{1920, 0, 3840, 1080}));
  // The size is reported to the core without the handler waiting for it, so the call may reach the
  // journal after dispatch() has returned.
  ASSERT_TRUE(pumpUntil([&] { return !calls("session_set_size").empty(); }));
  EXPECT_EQ(calls("session_set_size").back(),
            (json{{"sessionId", f->sessionId().toString(QUuid::WithoutBraces).toStdString()},
                  {"display", 1}, {"width", 1920}, {"height", 1080}}));
  // A reconnect's peer information keeps the primary display; all displays in view are
  // reported one by one, by their place in the list.
  dispatch(*f, peerInfo(displays(2), "-1"));
  EXPECT_EQ(m.pi.primaryDisplay, 1);
  EXPECT_EQ(m.pi.currentDisplay, -1);
  // One report from the first event plus two from the second makes three, so entries 1 and 2
  // belong to the second.
  ASSERT_TRUE(pumpUntil([&] { return calls("session_set_size").size() >= 3; }));
  auto sizes = calls("session_set_size");
  EXPECT_EQ(sizes[1]["display"], 0);
  EXPECT_EQ(sizes[2]["display"], 1);
  EXPECT_FALSE(m.isOriginalResolution());
  // While all displays are in view, following the peer's display changes nothing.
  dispatch(*f, {{"name", "follow_current_display"}, {"display_idx", "0"}});
  EXPECT_EQ(m.pi.currentDisplay, -1);
}

// With two sessions of the same kind on one peer, the current display the peer announces may be
// the other window's choice, so this window keeps its own.
TEST_F(SessionEventsTest, AnotherWindowOnThePeerKeepsThisWindowsDisplay) {
  auto f = session();
  add(*f);
  // A second window with its own session to the same peer and kind.
  EXPECT_EQ(core->ffiBind().sessionAddSync(QUuid::createUuid(), kPeer, false, false, false, false, false, "", false,
                                           "", false, std::nullopt),
            "");
  FfiModel& m = f->ffiModel();
  m.pi.currentDisplay = 1;
  dispatch(*f, peerInfo(displays(3), "0"));
  // The event says 0, yet the display in view stays 1; only the primary display takes the
  // announced value.
  EXPECT_EQ(m.pi.currentDisplay, 1);
  EXPECT_EQ(m.pi.primaryDisplay, 0);
  // A switch for the other window's display is not this window's.
  json sw = {{"name", "switch_display"}, {"display", "0"}, {"x", "0"}, {"y", "0"}, {"width", "800"},
             {"height", "600"}, {"cursor_embedded", "0"}};
  dispatch(*f, sw);
  EXPECT_EQ(m.pi.displays[0].width, 1920);
  // The same event with only the index changed now matches the display in view, so its new size of
  // 800 is applied.
  sw["display"] = "1";
  dispatch(*f, sw);
  EXPECT_EQ(m.pi.displays[1].width, 800);
  EXPECT_EQ(m.pi.currentDisplay, 1);
}

TEST_F(SessionEventsTest, OutOfRangeDisplayIndexesAreDroppedWhole) {
  auto f = session();
  FfiModel& m = f->ffiModel();
  dispatch(*f, peerInfo(displays(2), "0"));
  // A full copy, so that a change to any display shows up and not only one to the display an event
  // names.
  auto before = m.pi.displays;
  struct Case {
    json event;
    const char* line;
  } cases[] = {
      {{{"name", "switch_display"}, {"display", "2"}, {"x", "0"}, {"y", "0"}, {"width", "8"}, {"height", "8"},
        {"cursor_embedded", "0"}},
       "switch_display: display 2 is out of range (2 displays), dropped"},
      {{{"name", "switch_display"}, {"display", "-1"}, {"x", "0"}, {"y", "0"}, {"width", "8"}, {"height", "8"},
        {"cursor_embedded", "0"}},
       "switch_display: display -1 is out of range (2 displays), dropped"},
      {{{"name", "switch_display"}, {"display", "1"}, {"x", "0"}}, "switch_display: \"y\" is missing, dropped"},
      {{{"name", "follow_current_display"}, {"display_idx", "5"}},
       "follow_current_display: display 5 is out of range (2 displays), dropped"},
      {{{"name", "follow_current_display"}, {"display_idx", "one"}},
       "follow_current_display: display one is out of range (2 displays), dropped"},
  };
  for (const auto& c : cases) {
    DebugLog::Capture cap(log);
    dispatch(*f, c.event);
    EXPECT_TRUE(cap.contains(c.line)) << c.event.dump();
    EXPECT_EQ(m.pi.currentDisplay, 0);
    // This catches a half-applied event: the case without "y" has a valid index and an x of 0,
    // while display 1 sits at x = 1920, so writing x before checking the other fields would show
    // here.
    EXPECT_EQ(m.pi.displays, before);
  }
  dispatch(*f, {{"name", "follow_current_display"}, {"display_idx", "1"}});
  EXPECT_EQ(m.pi.currentDisplay, 1);
  // The core takes a list of displays to show, so even a single one is sent as [1].
  EXPECT_EQ(calls("session_switch_display").back()["value"], json({1}));
}

// Peer information is applied step by step: a bad field ends the handling, keeps what was already
// stored and leaves `isSet` false. A later good event still completes it.
TEST_F(SessionEventsTest, PeerInformationStopsAtTheStepThatFails) {
  auto f = session();
  FfiModel& m = f->ffiModel();
  DebugLog::Capture cap(log);
  json e = peerInfo(displays(1));
  e["current_display"] = "first";
  dispatch(*f, e);
  EXPECT_EQ(m.pi.version, "1.4.2");  // the steps before it stay
  EXPECT_TRUE(m.pi.displays.empty());
  EXPECT_FALSE(m.pi.isSet);
  EXPECT_TRUE(cap.contains("peer_info: \"current_display\" is not a display number, handling stops"));
  // The display number is valid this time, so handling gets past that step and fails at the next:
  // the text parses as JSON, but it is an object where a list is needed.
  e = peerInfo(displays(1), "0");
  e["displays"] = R"({"width": 5})";
  dispatch(*f, e);
  EXPECT_TRUE(m.pi.displays.empty());
  EXPECT_FALSE(m.pi.isSet);
  EXPECT_TRUE(cap.contains("peer_info: bad \"displays\", handling stops: displays is not a list"));
  // A display in view that the list lacks is replaced by the first.
  dispatch(*f, peerInfo(displays(2), "7"));
  // Index 7 does not exist in a list of two. Unlike the faults above, this is corrected to 0 and
  // the handling goes on.
  EXPECT_EQ(m.pi.currentDisplay, 0);
  EXPECT_TRUE(m.pi.isSet);
}

TEST_F(SessionEventsTest, UnpluggedDisplaysAndPlatformAdditions) {
  auto f = session();
  add(*f);
  FfiModel& m = f->ffiModel();
  dispatch(*f, peerInfo(displays(3), "2"));
  m.pi.primaryDisplay = 1;
  // Each case starts with three displays and `displays` says how many remain. Display 2 gone with
  // primary 1 switches to 1; with primary 2 gone as well, the first display is used; with none
  // left there is an error box and no switch, marked by -1.
  struct Case {
    int current;
    int primary;
    int displays;
    std::vector<std::string> seen;
    int switchedTo;
  } cases[] = {
      {2, 1, 2, {"msgbox custom-nook-nocancel-hasclose-info|Prompt|display_is_plugged_out_msg"}, 1},
      {2, 2, 2, {"msgbox custom-nook-nocancel-hasclose-info|Prompt|display_is_plugged_out_msg"}, 0},
      {0, 0, 0, {"msgbox nocancel-error|Prompt|No Displays"}, -1},
  };
  for (const auto& c : cases) {
    seen.clear();
    // The previous case shortened the list, so it is restored; blank displays will do, as the
    // event brings the real ones.
    m.pi.displays = std::vector<Display>(3);
    m.pi.currentDisplay = c.current;
    m.pi.primaryDisplay = c.primary;
    // The journal still holds switches from earlier cases, so waiting for more calls than this
    // count avoids taking an old one for the new.
    std::size_t before = calls("session_switch_display").size();
    dispatch(*f, {{"name", "sync_peer_info"}, {"displays", displays(c.displays).dump()}});
    // Only the first entry is compared, so the message box must come first, but the switch may
    // report more after it.
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen.front(), c.seen.front());
    EXPECT_EQ(m.pi.displays.size(), static_cast<std::size_t>(c.displays));
    // The cached copy has to follow the change, because it is the state handed to a window that
    // takes the session over.
    EXPECT_EQ(m.cachedPeerData.peerInfo["displays"], displays(c.displays).dump());
    if (c.switchedTo >= 0) {
      ASSERT_TRUE(pumpUntil([&] { return calls("session_switch_display").size() > before; }));
      EXPECT_EQ(calls("session_switch_display").back()["value"], json({c.switchedTo}));
      EXPECT_EQ(m.pi.currentDisplay, c.switchedTo);
    }
  }
  m.pi.platformAdditions = {{"is_wayland", false}, {"korvane_virtual_displays", {1}}, {"amyuni_virtual_displays", 2}};
  dispatch(*f, {{"name", "sync_platform_additions"}, {"platform_additions", R"({"idd_impl":"amyuni_idd","amyuni_virtual_displays":1})"}});
  // The virtual display keys are replaced as a group and the others are merged:
  // amyuni_virtual_displays goes from 2 to 1, korvane_virtual_displays vanishes because the event
  // lacks it, is_wayland stays and idd_impl is added.
  EXPECT_EQ(m.pi.platformAdditions, (json{{"is_wayland", false}, {"amyuni_virtual_displays", 1}, {"idd_impl", "amyuni_idd"}}));
  dispatch(*f, {{"name", "sync_platform_additions"}, {"platform_additions", ""}});
  // An empty text clears the remaining virtual display key but keeps the other additions.
  EXPECT_EQ(m.pi.platformAdditions, (json{{"is_wayland", false}, {"idd_impl", "amyuni_idd"}}));
  // Compared as text, so the order of the keys matters here too.
  EXPECT_EQ(m.cachedPeerData.peerInfo["platform_additions"], R"({"is_wayland":false,"idd_impl":"amyuni_idd"})");
}

TEST_F(SessionEventsTest, TouchModeFollowsThePeerThenTheLocalThenTheSessionOption) {
  // An Android peer gives touch mode even against a local "N". Otherwise a local "Y" or "N"
  // decides, so "N" beats the session's "Y"; an empty local value falls through to the session
  // option, and with both empty touch mode is off.
  struct Case {
    const char* platform;
    const char* local;
    const char* session;
    bool touch;
  } cases[] = {{"Android", "N", "", true}, {"Linux", "N", "Y", false}, {"Linux", "", "Y", true},
               {"Linux", "Y", "", true},   {"Linux", "", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " local=" + c.local + " session=" + c.session);
    auto f = session();
    add(*f);
    // Both options are stored before the event, since the mode is worked out while peer
    // information is handled. Writing them in each round, even as empty text, also keeps the last
    // case's local option from leaking into this one.
    QCoro::waitFor([&]() -> QCoro::Task<> {
      co_await core->ffiBind().mainSetLocalOption("touch-mode", c.local);
      co_await core->ffiBind().sessionPeerOption(f->sessionId(), "touch-mode", c.session);
    }());
    json e = peerInfo(displays(1));
    e["platform"] = c.platform;
    dispatch(*f, e);
    EXPECT_EQ(f->ffiModel().touchMode, c.touch);
  }
}

}  // namespace
}  // namespace korvane::testing
