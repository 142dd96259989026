// The connection notices of a session on the stand-in core with the window's dialogs
// recorded: which dialog each message box opens, the automatic reconnection on the
// session's virtual clock (doubling delay, the offline peer's 30 seconds, the restarting
// peer's 5 seconds), the relay hint, the waiting-for-image notice, toasts, the URL-scheme
// event and the first-frame hook.
#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/relative_mouse_model.hpp"
#include "models/session_model/session_events.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

constexpr const char* kPeer = "123456789";

// The names go into the lines of `seen`. A prompt kind added to the enum but not listed here comes
// out as "?", so an expectation that names it fails.
const char* promptName(SessionPrompt p) {
  switch (p) {
    case SessionPrompt::wrongPassword: return "wrongPassword";
    case SessionPrompt::twoFactor: return "twoFactor";
    case SessionPrompt::password: return "password";
    case SessionPrompt::userLogin: return "userLogin";
    case SessionPrompt::userLoginAndPassword: return "userLoginAndPassword";
    case SessionPrompt::waitAccept: return "waitAccept";
    case SessionPrompt::onBlock: return "onBlock";
    case SessionPrompt::waitUac: return "waitUac";
    case SessionPrompt::elevationError: return "elevationError";
  }
  return "?";
}

// Two records carry the expectations: `seen` holds one line for each window callback in the order
// they fire, and the core's journal holds the calls that went down to the core. Time moves only
// when a test advances `timers`, so delays are checked to the millisecond.
class NoticesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The displays list starts empty and tests that need displays resize `pi.displays` themselves.
    // The first frame is delivered by hand through `onEvent2UIRgba`.
    standin::scenario({{"session", {{"displays", json::array()}, {"fps", 0}}}});
    core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    SessionEnv env;
    env.log = &log;
    env.timers = &timers;
    env.renderTextures = false;
    env.input.relativeHost = &host;
    // The input side gets the same virtual clock as the session, so one `advance` moves both.
    env.input.timers = &timers;
    SessionWindow& w = env.window;
    w.kind = SessionWindow::Kind::remoteDesktop;
    // The angle brackets show which texts went through translation: "loading <Connecting...>" was
    // translated before it reached the window, while "box error|Connection Error|Timeout" arrived
    // raw.
    w.translate = [](const QString& t) { return "<" + t + ">"; };
    w.showPrompt = [this](SessionPrompt p, const QUuid&, const QString& type, const QString&, const QString&) {
      seen.push_back(std::string("prompt ") + promptName(p) + " " + type.toStdString());
    };
    // The box is also kept whole so that a test can press its buttons through `reconnect` and
    // `onSubmit`. A box with `reconnect` must carry a timeout too, because it is dereferenced
    // here; a first retry is recorded as "box error|Connection Error|Timeout retry 1".
    w.showMsgBox = [this](const SessionMsgBox& b) {
      boxes.push_back(b);
      seen.push_back(("box " + b.type + "|" + b.title + "|" + b.text).toStdString() +
                     (b.reconnect ? " retry " + std::to_string(*b.reconnectTimeout) : ""));
    };
    w.showRelayHint = [this](const QUuid&, const QString& type, const QString&, const QString& body,
                             std::function<void(RelayHintChoice)> chosen) {
      // The callback is kept rather than answered, so that the test plays the user's choice later
      // and can make several choices on one dialog.
      relayChoice = std::move(chosen);
      seen.push_back(("relay " + type + "|" + body).toStdString());
    };
    w.showWaitingForImage = [this](const QUuid&, const QString& type, const QString& title, const QString& text,
                                   std::function<void()> onCancel) {
      cancelWaiting = std::move(onCancel);
      seen.push_back(("waiting " + type + "|" + title + "|" + text).toStdString());
    };
    w.showLoading = [this](const QString& t) { seen.push_back("loading " + t.toStdString()); };
    w.dismissAllDialogs = [this] { seen.push_back("dismiss all"); };
    w.dismissDialog = [this](const QString& tag) { seen.push_back("dismiss " + tag.toStdString()); };
    w.closeConnection = [this](const std::string& p) { seen.push_back("close tab " + p); };
    w.allowAskForNote = [this](const QUuid&) { return noteApplies; };
    // The result tells whether the user cancelled the note: after false the session closes the
    // tab, after true it leaves it open.
    w.showConnEndNote = [this](std::weak_ptr<SessionParent>, QString type, QString, QString text) -> QCoro::Task<bool> {
      seen.push_back(("note " + type + "|" + text).toStdString());
      co_return noteCancelled;
    };
    w.showSessionToast = [this](SessionToastKind k, const QString& t, int ms) {
      const char* kind = k == SessionToastKind::loading ? "loading" : k == SessionToastKind::error ? "error" : "info";
      seen.push_back(std::string("toast ") + kind + " " + t.toStdString() + " " + std::to_string(ms));
    };
    w.showWindowsSessions = [this](const QUuid&, const QString& title, const QString& text, const QString& s) {
      seen.push_back(("windows " + title + "|" + text + "|" + s).toStdString());
    };
    w.handleUriLink = [this](const QString& url) {
      seen.push_back("link " + url.toStdString());
      // The result tells whether the link was taken. For a URL that doesn't end in "accepted" it
      // is false, and the session then brings the window to the top.
      return url.endsWith("accepted");
    };
    w.closeAllSubWindows = [this]() -> QCoro::Task<> {
      seen.push_back("close sub-windows");
      co_return;
    };
    w.closeWindow = [this] { seen.push_back("close window"); };
    w.windowOnTop = [this] { seen.push_back("on top"); };
    // The environment is moved into the session, so `w` must not be used to change callbacks after
    // this line. The session keeps pointers to `log`, `timers` and `host`, which therefore have to
    // outlive it.
    f = std::make_unique<FFI>(*core, QUuid::createUuid(), kPeer, std::move(env));
    f->start(kPeer);
    // Start-up must have finished before the records are reset below; otherwise its late callbacks
    // and core calls would count as the test's own. If this fails, googletest skips the test body
    // but still runs `TearDown`.
    ASSERT_TRUE(pumpUntil([&] { return f->ffiModel().pi.isSet; }));
    pump();
    // This hook sits on the model and not in the environment, so it can be set only once the
    // session exists.
    f->ffiModel().relativeMouseModeOff = [this] { seen.push_back("relative off"); };
    f->ffiModel().pi.isSet = false;  // as before the first peer information, unless a test says so
    seen.clear();
    // The journal isn't cleared; the calls made during start-up are skipped by remembering its
    // length.
    mark = standin::journal().size();
  }
  void TearDown() override {
    // `f` is null when `SetUp` stopped before creating it. Otherwise the close has to run to its
    // end before the session is destroyed, and both come before the base fixture takes down what
    // the session runs on.
    if (f) QCoro::waitFor(f->close());
    f.reset();
    BridgeTest::TearDown();
  }
  void dispatch(json event) {
    // Each event gets a new dispatcher, so whatever must last from one event to the next, such as
    // the doubled delay or a pending timer, has to live in the session. The wait returns when the
    // handler is done; work it started on the side may still need a `pump`.
    SessionEventDispatcher d(&log);
    bindSessionEvents(d, f->parent(), f->sessionId(), kPeer);
    QCoro::waitFor(d.dispatch(std::move(event)));
  }
  static json box(const char* type, const char* title, const char* text, bool retry = false) {
    json e{{"name", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", ""}};
    // The flag travels as the string "true", not as a JSON boolean, and is left out entirely when
    // there is no retry.
    if (retry) e["hasRetry"] = "true";
    return e;
  }
  // The core calls of `name` since the test's start, their arguments in order.
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    // One copy of the journal is taken for the whole loop, so its length and entries agree. Tests
    // move `mark` forward to count from a later point.
    json j = standin::journal();
    for (std::size_t i = mark; i < j.size(); ++i)
      if (j[i]["call"] == name) out.push_back(j[i]["args"]);
    return out;
  }
  std::size_t reconnects() {
    // Pumping first lets reconnects that are already under way reach the journal. The count is
    // cumulative since `mark`, which is why tests compare it with an earlier value or a running
    // total.
    pump();
    return calls("session_reconnect").size();
  }
  // The dialog tags begin with the session id in this form, without braces, so expected tags have
  // to be built from it.
  std::string sid() const { return f->sessionId().toString(QUuid::WithoutBraces).toStdString(); }

  DebugLog log;
  VirtualTimerService timers;
  RelativeMouseHost host;
  PlatformFFI* core = nullptr;
  std::unique_ptr<FFI> f;
  std::vector<std::string> seen;
  std::vector<SessionMsgBox> boxes;
  std::function<void(RelayHintChoice)> relayChoice;
  std::function<void()> cancelWaiting;
  // The callbacks read both flags when they are called, so a test can change them after `SetUp`
  // and between events.
  bool noteApplies = false;
  bool noteCancelled = false;
  std::size_t mark = 0;
};

// `seen` is the complete expected record in order; an extra dialog fails the case just as a
// missing one does.
struct RouteCase {
  const char* name;
  json event;
  std::vector<std::string> seen;
};

// googletest finds this overload by argument-dependent lookup and names the case in failure
// messages instead of dumping the bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class MsgBoxRoutes : public NoticesTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(MsgBoxRoutes, OpenTheirDialog) {
  const RouteCase& c = GetParam();
  dispatch(c.event);
  // Three seconds is also short enough to stay ahead of the second reconnect of "restarting" at
  // five seconds, which would add a "loading" line to that row.
  timers.advance(3000);  // the privacy-mode box comes 3 seconds late
  EXPECT_EQ(seen, c.seen);
}

// The parameter table is built outside the fixture, where its protected `box` can't be reached;
// hence this free function with defaults for the rows whose title and text don't matter.
json ev(const char* type, const char* title = "T", const char* text = "x") {
  return {{"name", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", ""}};
}

// The first field becomes the end of the test name, as in
// Table/MsgBoxRoutes.OpenTheirDialog/two_factor, so it must be unique and made of letters, digits
// and underscores. All rows run with `pi.isSet` false and no retry flag, so no box here carries a
// "retry" ending.
INSTANTIATE_TEST_SUITE_P(
    Table, MsgBoxRoutes,
    ::testing::Values(
        RouteCase{"re_input_password", ev("re-input-password"), {"prompt wrongPassword re-input-password"}},
        RouteCase{"two_factor", ev("input-2fa"), {"prompt twoFactor input-2fa"}},
        RouteCase{"password", ev("input-password"), {"prompt password input-password"}},
        RouteCase{"admin_login", ev("terminal-admin-login"), {"prompt userLogin terminal-admin-login"}},
        RouteCase{"admin_login_password", ev("terminal-admin-login-password"),
                  {"prompt userLoginAndPassword terminal-admin-login-password"}},
        // The core reconnects at once; no dialog.
        RouteCase{"restarting", ev("restarting"), {"relative off", "relative off"}},
        RouteCase{"restarting_show", ev("restarting-show"), {"relative off", "dismiss all", "loading <Connecting...>"}},
        RouteCase{"wait_accept", ev("wait-remote-accept-nook"), {"prompt waitAccept wait-remote-accept-nook"}},
        RouteCase{"on_uac", ev("on-uac"), {"prompt onBlock on-uac"}},
        RouteCase{"foreground_elevated", ev("on-foreground-elevated"), {"prompt onBlock on-foreground-elevated"}},
        RouteCase{"wait_uac", ev("wait-uac"), {"prompt waitUac wait-uac"}},
        // Its type contains "error": relative mouse mode goes off first.
        RouteCase{"elevation_error", ev("elevation-error"), {"relative off", "prompt elevationError elevation-error"}},
        RouteCase{"relay_hint", ev("relay-hint", "T", "timeout"), {"relay relay-hint|<timeout>\n\n<relay_hint_tip>"}},
        RouteCase{"relay_hint2", ev("relay-hint2", "T", "os error 10054"), {"relay relay-hint2|<os error 10054>"}},
        RouteCase{"waiting", ev("success", "Successful", "Connected, waiting for image..."),
                  {"waiting success|Successful|Connected, waiting for image..."}},
        RouteCase{"privacy_mode", ev("error", "Privacy mode", "failed"), {"relative off", "box error|Privacy mode|failed"}},
        RouteCase{"other", ev("info", "Prompt", "hello"), {"box info|Prompt|hello"}},
        RouteCase{"connection_error", ev("error", "Connection Error", "Reset by the peer"),
                  {"relative off", "box error|Connection Error|Reset by the peer"}},
        RouteCase{"missing_fields", json{{"name", "msgbox"}}, {"box ||"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The delay doubles with each box that allows a retry and is checked from both sides: with a delay
// of 2 nothing has happened at 1999 ms and the reconnect comes at 2000 ms.
TEST_F(NoticesTest, RetriesWaitOneTwoFourSecondsAndABoxWithoutRetryStartsAgain) {
  for (int delay : {1, 2, 4}) {
    SCOPED_TRACE(delay);
    const std::size_t before = reconnects();
    dispatch(box("error", "Connection Error", "Timeout", true));
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes.back().reconnect);
    EXPECT_EQ(boxes.back().reconnectTimeout, delay);
    timers.advance(delay * 1000 - 1);
    EXPECT_EQ(reconnects(), before);
    timers.advance(1);
    EXPECT_EQ(reconnects(), before + 1);
    // Each fired retry adds one loading notice, so the counts are 1, 2 and 3. They match the delay
    // for the first two rounds only, hence the special case for 4.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "loading <Connecting...>"), delay == 4 ? 3 : delay);
  }
  // The field already holds the delay for the next box: 1, 2 and 4 have been used, so 8 is
  // waiting.
  EXPECT_EQ(f->ffiModel().reconnectTimeout, 8);
  // A box with retry cancels the one pending: only one reconnect at a time.
  dispatch(box("error", "Connection Error", "Timeout", true));
  // The first of these boxes waits 8 seconds and the second 16.
  dispatch(box("error", "Connection Error", "Timeout", true));
  const std::size_t before = reconnects();
  // A timer left over from the first box would fire at 8 seconds and make the count rise by two.
  timers.advance(16000);
  EXPECT_EQ(reconnects(), before + 1);
  // Without retry: nothing pending, and the next retry waits one second again.
  dispatch(box("error", "Connection Error", "Refused"));
  EXPECT_FALSE(boxes.back().reconnect);
  EXPECT_FALSE(f->ffiModel().reconnectTimer.isActive());
  EXPECT_EQ(f->ffiModel().reconnectTimeout, 1);
  timers.advance(60000);
  EXPECT_EQ(reconnects(), before + 1);
  dispatch(box("error", "Connection Error", "Timeout", true));
  EXPECT_EQ(boxes.back().reconnectTimeout, 1);
  timers.advance(1000);
  EXPECT_EQ(reconnects(), before + 2);
  // Automatic retries must not force the relay; that happens only when the user picks it in the
  // relay hint.
  for (const json& a : calls("session_reconnect")) EXPECT_EQ(a["forceRelay"], false);
  // The box's own Reconnect button reconnects the same way.
  boxes.back().reconnect();
  EXPECT_EQ(reconnects(), before + 3);
}

TEST_F(NoticesTest, AnOfflinePeerIsRetriedForThirtySecondsOnlyAfterItHadConnected) {
  // The event carries no retry flag, so a reconnect offered for it comes from the session's own
  // rule for this text.
  auto offline = [] { return box("error", "Connection Error", "Remote desktop is offline"); };
  dispatch(offline());
  EXPECT_FALSE(boxes.back().reconnect) << "never connected";
  // Setting the peer information stands for a connection that had been made earlier; the same box
  // is now retried.
  f->ffiModel().pi.isSet = true;
  dispatch(offline());
  EXPECT_TRUE(boxes.back().reconnect);
  // The window runs from the first retried box and later boxes don't extend it: at 29,999 ms a
  // retry is still offered, at 30,000 ms it is not.
  timers.advance(29'999);
  dispatch(offline());
  EXPECT_TRUE(boxes.back().reconnect);
  timers.advance(1);
  dispatch(offline());
  EXPECT_FALSE(boxes.back().reconnect) << "30 s after the first";
  // The box without retry ended the window: a new one starts at the next box.
  dispatch(offline());
  EXPECT_TRUE(boxes.back().reconnect);
  // Other texts are not retried.
  dispatch(box("error", "Connection Error", "Remote desktop is busy"));
  EXPECT_FALSE(boxes.back().reconnect);
}

TEST_F(NoticesTest, ARestartingPeerIsReconnectedAtOnceAndAgainAfterFiveSeconds) {
  dispatch(ev("restarting"));
  EXPECT_EQ(reconnects(), 1u);
  timers.advance(2000);
  dispatch(ev("restarting"));
  EXPECT_EQ(reconnects(), 1u) << "a second restarting while the first waits";
  // The second event at 2 seconds doesn't restart the wait: 2000 + 2999 is 4999 ms, and the next
  // millisecond completes the five seconds counted from the first event.
  timers.advance(2999);
  EXPECT_EQ(reconnects(), 1u);
  timers.advance(1);
  EXPECT_EQ(reconnects(), 2u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "loading <Connecting...>"), 1);
  EXPECT_FALSE(f->ffiModel().restartReconnectTimer.isActive());
  // Ready again before the 5 seconds: no second reconnect.
  dispatch(ev("restarting"));
  EXPECT_EQ(reconnects(), 3u);
  // The ready event has to stop the pending timer, or the connection just made would be replaced
  // by another reconnect.
  dispatch({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}});
  timers.advance(10000);
  EXPECT_EQ(reconnects(), 3u);
  // "restarting-show" reconnects at once and drops the pending one.
  dispatch(ev("restarting"));
  dispatch(ev("restarting-show"));
  // One reconnect for each of the two events takes the count from 3 to 5; a timer left over from
  // the first would make it 6.
  EXPECT_EQ(reconnects(), 5u);
  timers.advance(10000);
  EXPECT_EQ(reconnects(), 5u);
  // A session closed meanwhile is not reconnected.
  dispatch(ev("restarting"));
  EXPECT_EQ(reconnects(), 6u);
  // `TearDown` closes the session once more, so `close` has to bear a second call.
  QCoro::waitFor(f->close(false));
  timers.advance(10000);
  EXPECT_EQ(reconnects(), 6u);
}

TEST_F(NoticesTest, RelayHintBodiesAndChoices) {
  // With an identity translator the body shows exactly which parts are joined: the text, a blank
  // line and the tip, or the text alone for the two "os error" examples.
  auto id = [](const QString& t) { return t; };
  EXPECT_EQ(FfiModel::relayHintBody("Timeout", id), "Timeout\n\nrelay_hint_tip");
  EXPECT_EQ(FfiModel::relayHintBody("os error 10054", id), "os error 10054");
  EXPECT_EQ(FfiModel::relayHintBody("Connection reset (os error 104)", id), "Connection reset (os error 104)");
  dispatch(ev("relay-hint", "Connection Error", "Timeout"));
  ASSERT_TRUE(relayChoice);
  relayChoice(RelayHintChoice::relay);
  relayChoice(RelayHintChoice::retry);
  // The comma runs the event loop before the journal is read, so that both choices have reached
  // the core.
  std::vector<json> r = (pump(), calls("session_reconnect"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["forceRelay"], true);
  EXPECT_EQ(r[1]["forceRelay"], false);
  relayChoice(RelayHintChoice::close);
  EXPECT_EQ(seen.back(), std::string("close tab ") + kPeer);

  // With the connection-end note and a session that had connected: only the note.
  noteApplies = true;
  f->ffiModel().pi.isSet = true;
  seen.clear();
  dispatch(ev("relay-hint2", "Connection Error", "Timeout"));
  EXPECT_EQ(seen, (std::vector<std::string>{"relative off", "note relay-hint2|<Timeout>\n\n<relay_hint_tip>",
                                            std::string("close tab ") + kPeer}));
  // A cancelled note leaves the tab open, so the "close tab" line disappears from the record.
  noteCancelled = true;
  seen.clear();
  dispatch(ev("relay-hint2", "Connection Error", "Timeout"));
  EXPECT_EQ(seen, (std::vector<std::string>{"relative off", "note relay-hint2|<Timeout>\n\n<relay_hint_tip>"}));
}

// `pi.isSet` stays false here, so the note that takes the place of a plain box doesn't depend on
// an earlier connection.
TEST_F(NoticesTest, TheConnectionEndNoteReplacesTheBoxWithoutRetry) {
  noteApplies = true;
  dispatch(box("error", "Connection Error", "Refused"));
  EXPECT_EQ(seen, (std::vector<std::string>{"relative off", "note error|Refused", std::string("close tab ") + kPeer}));
  EXPECT_TRUE(boxes.empty());
  // With retry the box comes, and submitting it asks for the note and closes.
  seen.clear();
  dispatch(box("error", "Connection Error", "Timeout", true));
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_TRUE(boxes[0].onSubmit);
  EXPECT_TRUE(f->ffiModel().reconnectTimer.isActive());
  // Submitting must also stop the pending retry; otherwise the session would reconnect while the
  // user writes the note.
  boxes[0].onSubmit();
  // The note and the close run on after `onSubmit` returns, so the loop is pumped until the last
  // record is the close. Calling `back()` is valid because the box has already left lines in
  // `seen`.
  ASSERT_TRUE(pumpUntil([&] { return seen.back() == std::string("close tab ") + kPeer; }));
  EXPECT_FALSE(f->ffiModel().reconnectTimer.isActive());
  // A box of another title has no note.
  seen.clear();
  dispatch(box("info", "Prompt", "hello"));
  EXPECT_EQ(seen, (std::vector<std::string>{"box info|Prompt|hello"}));
}

TEST_F(NoticesTest, WaitingForTheFirstImageSendsAnEmptyPasswordOnceAfterOneAndAHalfSeconds) {
  dispatch(ev("success", "Successful", "Connected, waiting for image..."));
  EXPECT_TRUE(f->ffiModel().waitForImageDialogShow.value());
  EXPECT_EQ(calls("session_on_waiting_for_image_dialog_show").size(), 1u);
  // The timer is checked one millisecond before and exactly at 1500 ms, then far beyond it to show
  // that it doesn't repeat.
  timers.advance(1499);
  EXPECT_TRUE((pump(), calls("session_input_os_password")).empty());
  timers.advance(1);
  pump();
  std::vector<json> sent = calls("session_input_os_password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["value"], "");
  timers.advance(10000);
  EXPECT_EQ((pump(), calls("session_input_os_password")).size(), 1u);
  // Cancel closes the tab.
  ASSERT_TRUE(cancelWaiting);
  // Closing the tab is only recorded by the window callback, so the session lives on and the rest
  // of the test can use it.
  cancelWaiting();
  EXPECT_EQ(seen.back(), std::string("close tab ") + kPeer);

  // After a switch of the render path the notice comes back without the password.
  seen.clear();
  // `seen` was cleared just before, so the single "waiting" line below comes from this switch. The
  // password count stays at the 1 sent earlier.
  dispatch({{"name", "use_texture_render"}, {"v", "Y"}});
  EXPECT_TRUE(f->imageModel().useTextureRender.value());
  EXPECT_TRUE(f->ffiModel().renderPathSwitched);
  EXPECT_EQ(seen, (std::vector<std::string>{"waiting success|Successful|Connected, waiting for image..."}));
  timers.advance(5000);
  EXPECT_EQ((pump(), calls("session_input_os_password")).size(), 1u);
  dispatch({{"name", "use_texture_render"}, {"v", "N"}});
  EXPECT_FALSE(f->imageModel().useTextureRender.value());
  // Without `v` the switch stays off; a missing field must neither turn texture rendering on nor
  // fail the event.
  dispatch({{"name", "use_texture_render"}});
  EXPECT_FALSE(f->imageModel().useTextureRender.value());

  // Once a frame has come, the notice stays away.
  QCoro::waitFor(f->onEvent2UIRgba());
  seen.clear();
  dispatch(ev("success", "Successful", "Connected, waiting for image..."));
  EXPECT_TRUE(seen.empty());
}

TEST_F(NoticesTest, TheFirstFrameEndsTheWaitingInItsOrderOnce) {
  json scenario = {{"session", {{"displays", json::array()}, {"fps", 0}}},
                   {"calls", {{"session_get_scroll_style", {{"value", "scrollbar"}}},
                              {"session_get_edge_scroll_edge_thickness", {{"value", 40}}}}}};
  // The scenario is replaced after the session has started, so these answers serve the reads made
  // at the first frame. They are looked for in the canvas model afterwards.
  standin::scenario(scenario);
  dispatch(ev("success", "Successful", "Connected, waiting for image..."));
  // Two displays make index 1, the pending one, a valid target for the switch.
  f->ffiModel().pi.displays.resize(2);
  f->ffiModel().pendingMonitorRestore = 1;
  f->imageModel().callbacksOnFirstImage.push_back([this](const std::string& p) { seen.push_back("first image " + p); });
  seen.clear();
  // Start-up and the waiting notice may have left calls in the journal; the order below must hold
  // only what the first frame causes.
  mark = standin::journal().size();
  QCoro::waitFor(f->onEvent2UIRgba());
  pump();
  // The waiting dialog is dismissed by its own tag first, then all dialogs, and only then do the
  // first-image callbacks run.
  const std::string tag = sid() + "-waiting-for-image";
  EXPECT_EQ(seen, (std::vector<std::string>{"dismiss " + tag, "dismiss all", std::string("first image ") + kPeer}));
  EXPECT_FALSE(f->ffiModel().waitForFirstImage.value());
  EXPECT_FALSE(f->ffiModel().waitForImageDialogShow.value());
  EXPECT_FALSE(f->ffiModel().waitForImageTimer.isActive());
  // The styles are read in order, then the pending display is switched to.
  std::vector<std::string> order;
  json j = standin::journal();
  for (std::size_t i = mark; i < j.size(); ++i) {
    std::string n = j[i]["call"];
    if (n == "session_get_view_style" || n == "session_get_scroll_style" ||
        n == "session_get_edge_scroll_edge_thickness" || n == "session_switch_display")
      order.push_back(n);
  }
  // This must stop the test when there are too few calls, because `resize(4)` would pad a shorter
  // list with empty strings.
  ASSERT_GE(order.size(), 4u);
  order.resize(4);  // the switch then reads the view style for the display it shows
  EXPECT_EQ(order, (std::vector<std::string>{"session_get_view_style", "session_get_scroll_style",
                                             "session_get_edge_scroll_edge_thickness", "session_switch_display"}));
  EXPECT_EQ(f->canvasModel().scrollStyle, ScrollStyle::scrollbar);
  EXPECT_EQ(f->canvasModel().edgeScrollEdgeThickness, 40);
  // The pending display is used up by the switch, so a later frame can't switch again.
  EXPECT_FALSE(f->ffiModel().pendingMonitorRestore);
  // Later frames do none of it; no waiting timer was left to send a password.
  seen.clear();
  QCoro::waitFor(f->onEvent2UIRgba());
  EXPECT_TRUE(seen.empty());
  timers.advance(5000);
  EXPECT_TRUE((pump(), calls("session_input_os_password")).empty());
}

TEST_F(NoticesTest, ToastsBoxesToDismissWindowsSessionsAndUrls) {
  // A toast without text becomes a loading toast with an empty text, hence the two spaces, and the
  // duration defaults to 2000 ms. The type "custom-error" gives the error kind. An '@' in an
  // expected line marks the place of the session id.
  struct Case {
    json event;
    std::vector<std::string> seen;
  } cases[] = {
      {{{"name", "toast"}}, {"toast loading  2000"}},
      {{{"name", "toast"}, {"text", "Copied"}}, {"toast info <Copied> 2000"}},
      {{{"name", "toast"}, {"type", "custom-error"}, {"text", "Bad"}, {"dur_msec", 500}}, {"toast error <Bad> 500"}},
      {{{"name", "toast"}, {"text", "x"}, {"dur_msec", "500"}}, {}},
      {{{"name", "toast"}, {"text", "x"}, {"dur_msec", 1.5}}, {}},
      {{{"name", "cancel_msgbox"}, {"tag", "wait-uac"}}, {"dismiss @-wait-uac"}},
      {{{"name", "set_multiple_windows_session"}, {"windows_sessions", R"([{"sid":"1","name":"a"}])"}},
       {R"(windows <Multiple Windows sessions found>|<Please select the session you want to connect to>|[{"sid":"1","name":"a"}])"}},
      {{{"name", "on_url_scheme_received"}, {"url", "somewhere"}}, {"on top"}},
  };
  DebugLog::Capture cap(log);
  for (auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    seen.clear();
    dispatch(c.event);
    // The id is new for each session, so it is filled in just before comparing; only the first '@'
    // of a line is replaced.
    for (auto& s : c.seen)
      if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, sid());
    EXPECT_EQ(seen, c.seen);
  }
  // Two rows give a bad duration, the string "500" and the fraction 1.5. Each drops its toast and
  // leaves one log line.
  EXPECT_EQ(cap.matching("toast: \"dur_msec\" is not an integer of milliseconds, not shown").size(), 2u);

  // Deep links with the core's prefix go to the link handler.
  const std::string prefix = core->ffiBind().mainUriPrefixSync();
  // An empty prefix would turn the URLs below into plain words, and nothing would show that the
  // prefix is recognised.
  ASSERT_FALSE(prefix.empty());
  seen.clear();
  // The spaces around the URL are removed before it is matched and handed on, as the recorded link
  // shows.
  dispatch({{"name", "on_url_scheme_received"}, {"url", " " + prefix + "accepted "}});
  EXPECT_EQ(seen, (std::vector<std::string>{"link " + prefix + "accepted"}));
  seen.clear();
  dispatch({{"name", "on_url_scheme_received"}, {"url", prefix + "refused"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"link " + prefix + "refused", "on top"}));
  // " close " closes every sub-window, then this one, right after the event.
  seen.clear();
  dispatch({{"name", "on_url_scheme_received"}, {"url", " close "}});
  EXPECT_TRUE(cap.contains("closing all instances"));
  EXPECT_TRUE(seen.empty());
  // The closing is put on the timer service with no delay: nothing has been recorded when the
  // event returns, and running the due timers without advancing the clock sets it off.
  timers.runDue();
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"close sub-windows", "close window"}));
}

TEST_F(NoticesTest, RecordingFollowsTheCoresStatusAndStartsAfterARefresh) {
  dispatch({{"name", "record_status"}, {"start", "true"}});
  EXPECT_TRUE(f->recordingModel().start);
  // Only the string "true" counts as started; "yes" puts the state back to stopped.
  dispatch({{"name", "record_status"}, {"start", "yes"}});
  EXPECT_FALSE(f->recordingModel().start);
  // Starting refreshes every display of the all-displays view first; the state waits for
  // the core's answer.
  f->ffiModel().pi.displays.resize(2);
  // The value -1 selects the all-displays view, so both displays have to be refreshed, not just
  // one.
  f->ffiModel().pi.currentDisplay = -1;
  QCoro::waitFor(f->recordingModel().toggle());
  std::vector<std::string> order;
  json j = standin::journal();
  // Both kinds of call go into one list because their order matters: display 0, display 1, then
  // the recording.
  for (std::size_t i = mark; i < j.size(); ++i) {
    std::string n = j[i]["call"];
    if (n == "session_refresh") order.push_back(n + " " + j[i]["args"]["display"].dump());
    if (n == "session_record_screen") order.push_back(n + " " + j[i]["args"]["start"].dump());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session_refresh 0", "session_refresh 1", "session_record_screen true"}));
  // The core answers with its status.
  EXPECT_TRUE(pumpUntil([&] { return f->recordingModel().start; }));
  // Stopping asks for no refresh.
  f->recordingModel().updateStatus(true);
  // The refreshes of the start lie before this mark, so the empty list below speaks only of
  // stopping.
  mark = standin::journal().size();
  QCoro::waitFor(f->recordingModel().toggle());
  EXPECT_TRUE(calls("session_refresh").empty());
  ASSERT_EQ(calls("session_record_screen").size(), 1u);
  EXPECT_EQ(calls("session_record_screen")[0]["start"], false);
}

}  // namespace
}  // namespace korvane::testing
