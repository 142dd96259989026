// Start-up of every window kind from its start arguments, on the stand-in core.
#include <QKeyEvent>

#include <algorithm>

#include "desktop/pages/shell_pages.hpp"
#include "main/session_access.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "models/server_model/server_model.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

// One session window kind. The type is the number sent in the JSON argument and also the index
// given to windowTypeFromIndex; stream is the app type the core must be told, which carries the
// window id for remote desktop only.
struct SessionKindCase {
  const char* label;
  int type;
  const char* stream;
  DesktopType desktop;
  const char* title;
};

class SessionKinds : public ShellTest, public ::testing::WithParamInterface<SessionKindCase> {};

// Starts window 3 with nothing but a type and a peer id, then checks that the kind reached every
// place that keeps it: the core's event stream, the context, the window's global state, the title
// and the tabs.
TEST_P(SessionKinds, MultiWindowStartsTheKindsInstanceWithItsArguments) {
  const auto& c = GetParam();
  json arg = {{"type", c.type}, {"id", "123"}};
  InstanceContext& ctx = started({"multi_window", "3", QString::fromStdString(arg.dump())}, 3);
  EXPECT_EQ(lastCall("start_global_event_stream")["args"]["appType"], c.stream);
  EXPECT_EQ(ctx.kWindowId, 3);
  EXPECT_EQ(ctx.stateGlobal().windowId, 3);
  EXPECT_EQ(ctx.desktopType, c.desktop);
  EXPECT_EQ(ctx.kWindowType, windowTypeFromIndex(c.type));
  EXPECT_EQ(shellOf(ctx).appTitle, c.title);
  EXPECT_TRUE(hub->window(3)->preventClose());
  EXPECT_FALSE(hub->window(3)->movable());
  EXPECT_TRUE(ctx.globalFFI());
  // One tab, the peer's, whichever screen the kind shows (a terminal's names its terminal too).
  auto tabs = ctx.registry().tryFind<DesktopTabController>();
  // Stops the test here when no tab controller is registered, because the next lines go through
  // this pointer; the length check guards tabs[0] in the same way.
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->length(), 1);
  EXPECT_EQ(tabs->value().tabs[0].key, c.type == 5 ? "123_1" : "123");
  // A non-main window follows the main window's theme and language through the core.
  EXPECT_FALSE(ctx.platformFFI().registerEventHandler("theme", "theme", nullptr));
  // The return value is the probe. The same kind of registration is refused here but accepted in
  // the main window, as MainWindowShowsItselfAndBecomesActive checks for the theme.
  EXPECT_FALSE(ctx.platformFFI().registerEventHandler("language", "language", nullptr));
}

// The last argument turns each label into the test's name, so labels must be unique within a suite
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SessionKinds,
    ::testing::Values(
        SessionKindCase{"remote", 1, "remote,3", DesktopType::remote, "Remote Desktop - Korvane"},
        SessionKindCase{"file_transfer", 2, "file transfer", DesktopType::fileTransfer, "File Transfer - Korvane"},
        SessionKindCase{"view_camera", 3, "view camera", DesktopType::viewCamera, "View Camera - Korvane"},
        SessionKindCase{"port_forward", 4, "port forward", DesktopType::portForward, "Port Forward - Korvane"},
        SessionKindCase{"terminal", 5, "terminal", DesktopType::terminal, "Korvane"}),
    [](const auto& p) { return std::string(p.param.label); });

struct IdleCase {
  const char* label;
  QStringList args;
  const char* logged;  // empty: nothing but the launch line
};

class IdleStarts : public ShellTest, public ::testing::WithParamInterface<IdleCase> {};

// Arguments that name no usable session kind must leave the process without a role: no call to the
// core, no desktop type and no visible window, but still one launch line in the log.
TEST_P(IdleStarts, StartNoViewAndCallNothingOfTheCore) {
  const auto& c = GetParam();
  klog::ScopedCapture capture;
  InstanceContext& ctx = start(c.args);
  // An absence cannot be waited for with a condition, so the event loop gets some time to run
  // queued work before the checks below look for things that must not have happened.
  pump(50);
  EXPECT_TRUE(standin::journal().empty());
  EXPECT_FALSE(ctx.desktopType.has_value());
  // Window 3 is the one most rows name, and 0 is the id left when the given one cannot be read. A
  // window may be absent or open but hidden; both satisfy the test.
  for (int id : {0, 3})
    if (hub->isOpen(id)) {
      EXPECT_FALSE(hub->window(id)->isVisible());
    }
  // A row with an empty text makes no demand about a reason line; the launch line is counted for
  // every row.
  if (*c.logged) {
    EXPECT_EQ(capture.matching(c.logged).size(), 1u);
  }
  EXPECT_EQ(capture.matching("launch args: ").size(), 1u);
}

// The type must be a JSON number that names a session kind, so 0, 9, a missing type and the text
// "1" are all turned down. A list that parses and a text that does not parse give the same
// message, since neither yields an object.
INSTANTIATE_TEST_SUITE_P(
    BadOrEmptyKinds, IdleStarts,
    ::testing::Values(IdleCase{"type_0", {"multi_window", "3", R"({"type":0})"}, ""},
                      IdleCase{"type_absent", {"multi_window", "3", R"({"id":"1"})"}, ""},
                      IdleCase{"type_9", {"multi_window", "3", R"({"type":9})"}, ""},
                      IdleCase{"type_text", {"multi_window", "3", R"({"type":"1"})"}, ""},
                      IdleCase{"id_not_decimal", {"multi_window", "3x", R"({"type":1})"}, "not a decimal"},
                      IdleCase{"id_missing", {"multi_window"}, "not a decimal"},
                      IdleCase{"args_a_list", {"multi_window", "3", "[1]"}, "not a JSON object"},
                      IdleCase{"args_not_json", {"multi_window", "3", "{type:1"}, "not a JSON object"}),
    [](const auto& p) { return std::string(p.param.label); });

// The launch line must stay useful without giving away credentials: the id is printed as it is,
// the password key stays with its value replaced, and a null value is still written as null.
TEST_F(ShellTest, LaunchArgumentsAreLoggedWithoutSecrets) {
  json arg = {{"type", 1}, {"id", "123"}, {"password", "hunter2"}, {"forceRelay", nullptr},
              {"switch_uuid", "5f1c-secret-uuid"}, {"connToken", "tok-abc"}};
  klog::ScopedCapture capture;
  started({"multi_window", "2", QString::fromStdString(arg.dump())}, 2);
  auto lines = capture.matching("launch args: ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0].message;
  for (const char* secret : {"hunter2", "5f1c-secret-uuid", "tok-abc"})
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_NE(l.find("\"id\":\"123\""), std::string::npos) << l;
  EXPECT_NE(l.find("\"password\":\"<redacted>\""), std::string::npos) << l;
  EXPECT_NE(l.find("\"forceRelay\":null"), std::string::npos) << l;
  // Looks through every captured line and not just the launch line, because the same arguments
  // pass through other start-up steps that may log too.
  for (auto& line : capture.lines())
    for (const char* secret : {"hunter2", "5f1c-secret-uuid", "tok-abc"})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

// One set of start arguments and the role expected from it. The page is the object name searched
// for below window 0, and an empty desktop type is the expected value for the installer, which
// still reports "main" to the core.
struct RoleCase {
  const char* label;
  QStringList args;
  std::optional<DesktopType> desktop;
  const char* stream;
  const char* page;
};

class Roles : public ShellTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(Roles, ArgumentsPickTheRole) {
  const auto& c = GetParam();
  InstanceContext& ctx = started(c.args);
  EXPECT_EQ(ctx.desktopType, c.desktop);
  EXPECT_EQ(lastCall("start_global_event_stream")["args"]["appType"], c.stream);
  EXPECT_NE(hub->window(0)->findChild<QWidget*>(c.page), nullptr);
  // A window id is set only for windows started through multi_window; the roles here all live in
  // window 0 and leave it empty.
  EXPECT_FALSE(ctx.kWindowId.has_value());
  // Every kind has its native title.
  EXPECT_EQ(hub->window(0)->windowTitle(), "Korvane");
}

// A session window started on its own names its kind until a tab names its peer.
TEST_F(ShellTest, ASessionWindowStartedOnItsOwnHasItsKindsTitle) {
  started({"multi_window", "2", R"({"type":1})"}, 2);
  EXPECT_EQ(hub->window(2)->windowTitle(), "Remote Desktop - Korvane");
}

// Position decides the role. "--cm" and "multi_window" count only as the first argument, otherwise
// the main window starts. "--install" counts in any position, but loses to a leading "--cm", as
// the cm_before_install row shows.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Roles,
    ::testing::Values(RoleCase{"main", {}, DesktopType::main, "main", "DesktopTabPage"},
                      RoleCase{"cm_first", {"--cm"}, DesktopType::cm, "cm", "DesktopServerPage"},
                      RoleCase{"cm_not_first", {"-x", "--cm"}, DesktopType::main, "main", "DesktopTabPage"},
                      RoleCase{"install_first", {"--install"}, std::nullopt, "main", "InstallPage"},
                      RoleCase{"install_later", {"--foo", "--install"}, std::nullopt, "main", "InstallPage"},
                      RoleCase{"cm_before_install", {"--cm", "--install"}, DesktopType::cm, "cm", "DesktopServerPage"},
                      RoleCase{"multi_window_not_first", {"--x", "multi_window", "1", "{\"type\":1}"},
                               DesktopType::main, "main", "DesktopTabPage"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ShellTest, MainWindowShowsItselfAndBecomesActive) {
  klog::ScopedCapture capture;
  InstanceContext& ctx = started({});
  // Activation is polled for separately, so the exact list below is compared only once the window
  // manager has recorded something.
  ASSERT_TRUE(pumpUntil([&] { return !korvaneWinManager(ctx).activeWindows().empty(); }));
  EXPECT_EQ(korvaneWinManager(ctx).activeWindows(), std::vector<int>{0});
  NativeWindow* w = hub->window(0);
  EXPECT_EQ(w->windowTitle(), "Korvane");
  EXPECT_TRUE(w->preventClose());
  EXPECT_FALSE(w->movable());
  // The window manager's frame carries the window's buttons on this platform.
  EXPECT_FALSE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(w->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(capture.matching("handled by uni links: false").size(), 1u);
  // lastCall gives a null value when the core received no call of that name, so "not null" reads
  // as "was called" here and in the tests below.
  EXPECT_FALSE(lastCall("main_check_connect_status").is_null());
  // The main window changes theme and language itself.
  EXPECT_TRUE(ctx.platformFFI().registerEventHandler("theme", "theme", nullptr));
}

// The replaced link hook answers true, meaning that the start was used up by a link. The main
// window is then built but must neither show itself nor enter the list of active windows.
TEST_F(ShellTest, MainWindowStartedByALinkStaysHiddenAndInactive) {
  // prepare has to be set before start(), because start-up itself calls the hook.
  prepare = [](InstanceContext& ctx) {
    shellOf(ctx).handleUriLink = [](QStringList) -> QCoro::Task<bool> { co_return true; };
  };
  InstanceContext& ctx = start({});
  // The title serves as the sign of progress, since visibility, the usual one, must not come in
  // this case.
  ASSERT_TRUE(pumpUntil([&] { return hub->window(0)->windowTitle() == "Korvane"; }));
  EXPECT_FALSE(hub->window(0)->isVisible());
  EXPECT_TRUE(korvaneWinManager(ctx).activeWindows().empty());
}

// The option is compared as exact text: "Y" puts the window on top, while lower-case "y" leaves it
// an ordinary window.
TEST_F(ShellTest, AlwaysOnTopOnlyWhenTheBuiltInOptionIsExactlyY) {
  for (auto [value, onTop] : std::vector<std::pair<const char*, bool>>{{"Y", true}, {"y", false}}) {
    standin::scenario({{"calls", {{"main_get_buildin_option", {{"value", value}}}}}});
    // A new hub for each round makes window 0 start again under the new option value; reusing the
    // first one would carry over its flags.
    hub = std::make_unique<WindowHub>(nullptr);
    started({});
    EXPECT_EQ(bool(hub->window(0)->windowFlags() & Qt::WindowStaysOnTopHint), onTop) << value;
  }
}

// Declared early because the next test uses it before its definition further down. Both stand in
// the same unnamed namespace of this source, so they are one function.
json cmClient(int id, const std::string& peer);

// With a client connected the window stays shown; without one the status tick hides it.
TEST_F(ShellTest, ConnectionManagerShowsAt300By490UnlessHidden) {
  standin::scenario({{"cm", {{"clients", json::array({cmClient(5, "peer-a")})}}}});
  InstanceContext& ctx = started({"--cm"});
  NativeWindow* w = hub->window(0);
  EXPECT_EQ(w->size(), QSize(300, 490));
  EXPECT_EQ(w->windowOpacity(), 1.0);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(shellOf(ctx).cmReady);
  EXPECT_FALSE(lastCall("cm_init").is_null());
  EXPECT_FALSE(lastCall("main_hide_dock").is_null());
  // Already shown: nothing changes.
  run(showCmWindow(ctx));
  EXPECT_TRUE(w->isVisible());
  // Hiding changes two things, visibility and opacity, and showing must restore both; a window
  // left at opacity 0.0 would count as visible yet not be seen.
  run(hideCmWindow(ctx));
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->windowOpacity(), 0.0);
  run(showCmWindow(ctx));
  EXPECT_EQ(w->windowOpacity(), 1.0);
  EXPECT_TRUE(w->isVisible());
}

// The core answers the setting with the text "true". The window never appears in this case, so the
// test waits for cmReady to know that start-up has finished before it checks that nothing is
// shown.
TEST_F(ShellTest, ConnectionManagerStaysHiddenWhenHideCmIsTrue) {
  standin::scenario({{"calls", {{"cm_get_config", {{"value", "true"}}}}}});
  InstanceContext& ctx = start({"--cm"});
  ASSERT_TRUE(pumpUntil([&] { return shellOf(ctx).cmReady; }));
  EXPECT_FALSE(hub->window(0)->isVisible());
  EXPECT_EQ(hub->window(0)->windowOpacity(), 0.0);
  EXPECT_TRUE(shellOf(ctx).hideCm);
}

// The window id "bad" is not a number, so the instance stays idle and the connection manager's own
// start-up never runs. Show and hide must then have no effect.
TEST_F(ShellTest, CmShowAndHideDoNothingBeforeTheirStartUpCall) {
  InstanceContext& ctx = start({"multi_window", "bad"});
  pump();
  // The instance opened no window; the one it would show and hide is there all the same.
  hub->openWindow(0)->setWindowOpacity(0.5);
  run(showCmWindow(ctx));
  run(hideCmWindow(ctx));
  // Qt keeps a widget's opacity in steps of 1/255, so 0.5 is stored as 127 and reads back as about
  // 0.498; an exact comparison would fail.
  EXPECT_NEAR(hub->window(0)->windowOpacity(), 0.5, 0.01);
  EXPECT_FALSE(hub->window(0)->isVisible());
}

TEST_F(ShellTest, InstallPageIs800By600) {
  started({"--install"});
  EXPECT_EQ(hub->window(0)->size(), QSize(800, 600));
  EXPECT_FALSE(lastCall("main_start_ipc_url_server").is_null());
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// Held open until released, like a cache that is still loading.
struct Hold {
  bool open = false;
  // Room for one waiting coroutine, so each Hold may be awaited from one place at a time.
  std::coroutine_handle<> waiter;
  struct Awaiter {
    Hold* h;
    // Once released, a Hold stays open, and a later wait goes straight on without suspending.
    bool await_ready() const { return h->open; }
    void await_suspend(std::coroutine_handle<> c) { h->waiter = c; }
    void await_resume() {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void release() {
    // Set before the resume, so that resumed code which waits on the same Hold again does not
    // suspend.
    open = true;
    // The slot is emptied before the coroutine runs, so a second release resumes nothing. The
    // coroutine continues inside this call, up to its next suspension or its end.
    if (auto c = std::exchange(waiter, nullptr)) c.resume();
  }
};

struct OwnHookCase {
  const char* label;
  QStringList args;
  bool opensSession;
};

class OwnStartupHooks : public ShellTest, public ::testing::WithParamInterface<OwnHookCase> {};

// Without a test's own hooks the main window's start-up checks for updates, starts the
// service, looks for a launch link and then for a link among its arguments.
TEST_P(OwnStartupHooks, MainStartRunsTheShellsOwnHooks) {
  const auto& c = GetParam();
  standin::scenario({{"software_update_url", "https://updates.example/korvane-2.0"}});
  // Only the stored access profile is supplied here; the shell's start-up hooks are left as they
  // are, since they are what this test exercises.
  prepare = [](InstanceContext& ctx) {
    ctx.single<SessionAccess>().storedAccessProfile = [] { return AccessProfile::admin; };
  };
  klog::ScopedCapture capture;
  InstanceContext& ctx = start(c.args);
  ASSERT_TRUE(pumpUntil([&] { return hub->window(0)->windowTitle() == "Korvane"; }));
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("main_start_service").is_null(); }));
  EXPECT_EQ(capture.matching("initialLink: null").size(), 1u);
  EXPECT_EQ(capture.matching("handled by uni links: false").size(), 1u);
  // A hook without an implementation would log its name with "not provided"; none of these four
  // may do so.
  for (const char* hook : {"checkUpdate", "startService", "initUniLinks", "handleUriLink"})
    EXPECT_TRUE(capture.matching(std::string(hook) + ": not provided").empty()) << hook;

  // The update check asks the core one second after the start and keeps the link.
  EXPECT_TRUE(lastCall("main_get_software_update_url").is_null());
  // The shell's clock moves only when told to. The check above therefore proves that nothing was
  // asked at time 0, and this step brings the one-second delay to its end.
  clockOf(ctx).advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return !ctx.stateGlobal().updateUrl.value().isEmpty(); }));
  EXPECT_EQ(ctx.stateGlobal().updateUrl.value(), "https://updates.example/korvane-2.0");

  if (c.opensSession) {
    ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
    // The session request is the last argument of the opened window, as JSON text. Type 1 is
    // remote desktop, and both the option form and the link form must give the same id and
    // password.
    json req = json::parse(opened.front().back().toStdString(), nullptr, false);
    EXPECT_EQ(req["type"], 1);
    EXPECT_EQ(req["id"], "123456789");
    EXPECT_EQ(req["password"], "pw");
    EXPECT_FALSE(hub->window(0)->isVisible());
    // The session window, id 1, takes the main window's place in the active list, while window 0
    // stays hidden.
    EXPECT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{1}; }));
  } else {
    ASSERT_TRUE(pumpUntil([&] { return hub->window(0)->isVisible(); }));
    EXPECT_TRUE(opened.empty());
  }
  saveShot(hub->window(0), QString("startup-own-hooks-") + c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Args, OwnStartupHooks,
    ::testing::Values(OwnHookCase{"plain", {}, false},
                      OwnHookCase{"connect_option", {"--connect", "123456789", "--password", "pw"}, true},
                      OwnHookCase{"link_argument", {"korvane://123456789?password=pw"}, true}),
    [](const auto& p) { return std::string(p.param.label); });

struct PeerListCase {
  const char* label;
  const char* loadEvent;
  // A pointer to the FFI method that returns the list. The test calls it as (ffi.*c.list)(), which
  // lets one body check three lists on two different FFI objects.
  Peers& (FFI::*list)();
  const char* name;
};

class GlobalPeerLists : public ShellTest, public ::testing::WithParamInterface<PeerListCase> {};

// The window's global FFI holds the three peer lists; theirs are the handlers of the
// window, so a session's FFI made later keeps its lists without events.
TEST_P(GlobalPeerLists, TakeTheirLoadEventsInTheMainWindow) {
  const auto& c = GetParam();
  InstanceContext& ctx = started({});
  FFI& global = *ctx.globalFFI();
  EXPECT_EQ((global.*c.list)().name(), c.name);
  EXPECT_EQ((global.*c.list)().loadEvent(), c.loadEvent);
  // Made after the global one over the same platformFFI, so it would take over the load events if
  // each new FFI registered its own handlers.
  FFI later(ctx.platformFFI(), QUuid::createUuid(), "55");
  json peers = json::array({{{"id", "123456789"}, {"hash", ""}, {"username", "u"}, {"hostname", "h"},
                             {"platform", "Linux"}, {"alias", "a"}, {"tags", json::array()}}});
  // The peers travel as JSON text inside the JSON event, hence the inner dump(); a plain array
  // would not have the event's shape.
  json event = {{"name", c.loadEvent}, {"peers", peers.dump()}};
  run(ctx.platformFFI().handleGlobalItem(event.dump()));
  ASSERT_TRUE(pumpUntil([&] { return (global.*c.list)().peers().size() == 1; }));
  EXPECT_EQ((global.*c.list)().peers()[0]->id, "123456789");
  // Checked only after the global list has filled, so an empty list here means the event passed it
  // by and not that it is still on its way.
  EXPECT_TRUE((later.*c.list)().peers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, GlobalPeerLists,
    ::testing::Values(PeerListCase{"recent", "load_recent_peers", &FFI::recentPeersModel, "recent peer"},
                      PeerListCase{"favourites", "load_fav_peers", &FFI::favoritePeersModel, "fav peer"},
                      PeerListCase{"discovered", "load_lan_peers", &FFI::lanPeersModel, "discovered peer"}),
    [](const auto& p) { return std::string(p.param.label); });

// Each hook writes its name when it starts, and the Holds keep four of them unfinished. The order
// list then shows what start-up waits for, the two caches, and what it leaves running, the update
// check and the user refresh.
TEST_F(ShellTest, MainStartLoadsBothCachesTogetherBeforeTheViewAndDoesNotWaitForTheRest) {
  std::vector<std::string> order;
  Hold ab, groups, update, user;
  prepare = [&](InstanceContext& ctx) {
    AppShell& s = shellOf(ctx);
    s.checkUpdate = [&]() -> QCoro::Task<> {
      order.push_back("checkUpdate");
      co_await update.wait();
    };
    s.startService = [&]() -> QCoro::Task<> {
      // Writes a different name if the connect status has not been asked for yet, so a wrong
      // sequence shows up in the order comparison below.
      order.push_back(lastCall("main_check_connect_status").is_null() ? "startService early" : "startService");
      co_return;
    };
    s.loadAbCache = [&]() -> QCoro::Task<> {
      order.push_back("ab");
      co_await ab.wait();
      order.push_back("ab loaded");
    };
    s.loadGroupCache = [&]() -> QCoro::Task<> {
      order.push_back("groups");
      co_await groups.wait();
      order.push_back("groups loaded");
    };
    s.refreshCurrentUser = [&]() -> QCoro::Task<> {
      order.push_back("refreshCurrentUser");
      co_await user.wait();  // answers only at the end; start-up goes on
    };
  };
  InstanceContext& ctx = start({});
  ASSERT_TRUE(pumpUntil([&] { return order.size() >= 4; }));
  // Runs the loop once more after the fourth entry, to give a step that wrongly fails to wait the
  // chance to appear.
  pump();
  EXPECT_EQ(order, (std::vector<std::string>{"checkUpdate", "startService", "ab", "groups"}));
  EXPECT_FALSE(shellOf(ctx).wrapper);
  // Released in the opposite order to their start. With one cache loaded the view must still be
  // missing, which shows that both are needed whichever finishes first.
  groups.release();
  pump();
  EXPECT_FALSE(shellOf(ctx).wrapper);
  ab.release();
  ASSERT_TRUE(pumpUntil([&] { return hub->window(0)->isVisible(); }));
  // "refreshCurrentUser" follows both "loaded" entries, and the window is already visible although
  // the update check and the user refresh are still held.
  EXPECT_EQ(order, (std::vector<std::string>{"checkUpdate", "startService", "ab", "groups", "groups loaded",
                                             "ab loaded", "refreshCurrentUser"}));
  // Lets the two hooks that are still suspended run to their end while the Holds and the order
  // list they refer to exist.
  update.release();
  user.release();
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// Qt reports the same Key_Shift for both Shift keys, so the handler has to go by the native key
// code, passed here as the event's native virtual key.
TEST_F(ShellTest, OnlyTheLeftShiftKeyDrivesThePeerListShiftState) {
  std::vector<bool> states;
  prepare = [&](InstanceContext& ctx) { shellOf(ctx).setShiftDown = [&](bool d) { states.push_back(d); }; };
  started({});
  QWidget* view = hub->window(0)->findChild<QWidget*>("DesktopTabPage");
  ASSERT_NE(view, nullptr);
  auto key = [&](QEvent::Type t, int k, quint32 nativeKey) {
    QKeyEvent e(t, k, Qt::NoModifier, 0, nativeKey, 0);
    QCoreApplication::sendEvent(view, &e);
  };
  key(QEvent::KeyPress, Qt::Key_Shift, 0xffe1);    // left Shift
  key(QEvent::KeyRelease, Qt::Key_Shift, 0xffe1);
  key(QEvent::KeyPress, Qt::Key_Shift, 0xffe2);    // right Shift
  key(QEvent::KeyPress, Qt::Key_A, 0x61);
  // Only the first press and release add an entry. sendEvent delivers before it returns, so the
  // list is complete without pumping.
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The main window's start-up starts the service once, through the global session's
// controlled-side model, which then reads the clients already connected.
TEST_F(ShellTest, MainStartStartsTheServiceThroughTheGlobalServerModel) {
  InstanceContext& ctx = started({});
  // The client query is the later of the two calls, so once it has arrived the journal read below
  // holds both.
  ASSERT_TRUE(pumpUntil([] { return !lastCall("cm_get_clients_state").is_null(); }));
  std::vector<std::string> order = journalCalls(standin::journal());
  EXPECT_EQ(std::count(order.begin(), order.end(), "main_start_service"), 1);
  auto start = std::find(order.begin(), order.end(), "main_start_service");
  auto clients = std::find(order.begin(), order.end(), "cm_get_clients_state");
  // Compares positions in the journal. A missing client query would leave its iterator at the end
  // and pass, but the wait above already rules that out.
  EXPECT_LT(start, clients);
  // The model holds the window's options and texts: "Generating ..." is the shell's text.
  ServerModel& server = ctx.globalFFI()->serverModel();
  EXPECT_FALSE(server.windowEnv().isCm);
  // Asks whether the callback is set, without calling it.
  EXPECT_TRUE(bool(server.windowEnv().getBoolOption));
  EXPECT_TRUE(server.clients().empty());
}

// One connected client in the core's record format.
json cmClient(int id, const std::string& peer) {
  // The name is built from the peer id, so "peer-a" becomes "Name peer-a", the label the tab test
  // expects.
  json j = {{"id", id}, {"authorized", false}, {"is_file_transfer", false}, {"is_view_camera", false},
            {"is_terminal", false}, {"port_forward", ""}, {"name", "Name " + peer}, {"avatar", ""},
            {"peer_id", peer}};
  for (const char* flag : {"keyboard", "clipboard", "audio", "file", "restart", "recording", "block_input",
                           "privacy_mode", "disconnected", "from_switch", "in_voice_call", "incoming_voice_call"})
    j[flag] = false;
  return j;
}

// The connection manager's page binds its tabs to the global session's models and makes
// the core's controlled-side events reach them: a scripted client gets a tab.
TEST_F(ShellTest, ConnectionManagerPageTakesTheCoresClientsIntoItsTabs) {
  // Set before the window starts, so the scripted events wait for advance() and cannot fire during
  // start-up.
  standin::manual_clock();
  standin::scenario({{"cm", {{"script", json::array({
                                           {{"at_ms", 100}, {"add_connection", cmClient(5, "peer-a")}},
                                           {{"at_ms", 200}, {"on_client_remove", {{"id", 5}, {"close", true}}}},
                                       })}}}});
  InstanceContext& ctx = started({"--cm"});
  QWidget* page = hub->window(0)->findChild<QWidget*>("DesktopServerPage");
  ASSERT_NE(page, nullptr);
  DesktopTabController* tabs = cmTabsOf(page);
  ASSERT_NE(tabs, nullptr);
  // The lookup answers only for the page itself; given the window around it, it returns null.
  EXPECT_EQ(cmTabsOf(hub->window(0)), nullptr);
  ServerModel& server = ctx.globalFFI()->serverModel();
  EXPECT_TRUE(server.windowEnv().isCm);
  standin::advance(100);
  ASSERT_TRUE(pumpUntil([&] { return tabs->length() == 1; }));
  EXPECT_EQ(tabs->value().tabs[0].key, "5");
  EXPECT_EQ(tabs->value().tabs[0].label, "Name peer-a");
  EXPECT_FALSE(tabs->value().tabs[0].canClose);
  ASSERT_EQ(server.clients().size(), 1u);
  EXPECT_EQ(server.clients()[0].peerId, "peer-a");
  saveShot(hub->window(0), "cm-page-one-client");
  // The script counts from its start: the first 100 ms brought the client, and these 100 reach the
  // removal at 200.
  standin::advance(100);
  ASSERT_TRUE(pumpUntil([&] { return tabs->length() == 0; }));
  EXPECT_TRUE(server.clients().empty());
}

}  // namespace
}  // namespace korvane::testing
