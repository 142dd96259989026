// The access table, `connect` from the main window and from a session window, and the
// service checks (page blocking, service start, update check), over real instances bound
// to the stand-in core.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <QLabel>

#include "main/app_shell.hpp"
#include "main/options.hpp"
#include "main/overlay_layer.hpp"
#include "models/state_model.hpp"

#include "shell_fixture.hpp"
#include "main/session_access.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// An empty `toast` means the session is allowed; otherwise it holds the exact text the user is
// shown.
struct AccessCase {
  const char* name;
  AccessProfile profile;
  bool advanced;
  std::optional<QString> toast;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// The texts are written out here instead of being taken from the code under test, so a change of
// wording fails the tests.
const QString kSignIn = "Entre com a sua conta para acessar outros computadores.";
const QString kNotAllowed = "O seu perfil não permite esta função.";

class AccessTable : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTable, RefusesWithTheFixedText) {
  const AccessCase& c = GetParam();
  // advancedSessionAllowed takes no `advanced` argument, so each profile's pair of rows expects
  // the same answer from it, while sessionRefusal may differ between the two.
  EXPECT_EQ(sessionRefusal(c.profile, c.advanced), c.toast);
  EXPECT_EQ(advancedSessionAllowed(c.profile),
            c.profile == AccessProfile::admin || c.profile == AccessProfile::technician);
}

// Four profiles, each with a basic and an advanced session. Only for a client does `advanced`
// change the result: a guest is refused both times with the sign-in text, and an admin or
// technician is allowed both times. The case names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Profiles, AccessTable,
    ::testing::Values(AccessCase{"guest_basic", AccessProfile::guest, false, kSignIn},
                      AccessCase{"guest_advanced", AccessProfile::guest, true, kSignIn},
                      AccessCase{"admin_basic", AccessProfile::admin, false, std::nullopt},
                      AccessCase{"admin_advanced", AccessProfile::admin, true, std::nullopt},
                      AccessCase{"technician_basic", AccessProfile::technician, false, std::nullopt},
                      AccessCase{"technician_advanced", AccessProfile::technician, true, std::nullopt},
                      AccessCase{"client_basic", AccessProfile::client, false, std::nullopt},
                      AccessCase{"client_advanced", AccessProfile::client, true, kNotAllowed}),
    [](const auto& p) { return std::string(p.param.name); });

// Blanks are dropped before grouping, so " 12 34 " becomes "1234" and then "1 234". A text that is
// not a number comes back unchanged with its blanks, as "abc 1" shows.
TEST(FormatId, GroupsDigitsFromTheRight) {
  EXPECT_EQ(formatID("123456789"), "123 456 789");
  EXPECT_EQ(formatID("1234567"), "1 234 567");
  EXPECT_EQ(formatID(" 12 34 "), "1 234");
  EXPECT_EQ(formatID("12"), "12");
  EXPECT_EQ(formatID("abc 1"), "abc 1");
}

// One call between windows as the hub's observer saw it. Window 0 is the main window.
struct Sent {
  int from, to;
  std::string method;
  json arg;
};

// Records what connect causes in three places: toasts, calls between windows, and the start
// arguments of new windows. The stored sign-in is replaced by `profile`, so a test picks the
// access level by assignment.
class ConnectTest : public ShellTest {
 protected:
  void startMain() {
    // Must be set before started(), which creates the instance that this hook adjusts. The
    // callbacks capture `this` and read `profile` when called, so it can be assigned before or
    // after the start.
    prepare = [this](InstanceContext& ctx) {
      SessionAccess& access = ctx.single<SessionAccess>();
      access.storedAccessProfile = [this] { return profile; };
      access.showToast = [this](const QString& t) { toasts.push_back(t); };
    };
    main = &started({});
    ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(*main).activeWindows() == std::vector<int>{0}; }));
    // Installed only once the main window is active, which keeps the calls made during start-up
    // out of `sent`.
    hub->callObserver = [this](int from, int to, const QString& m, const json& a) {
      sent.push_back({from, to, m.toStdString(), a});
    };
  }
  // The new-session payloads the main window sent: start arguments of new windows and
  // "new_..." calls to existing ones, in order, as (window type, payload).
  std::vector<json> sessionRequests() const {
    // The start arguments come first and the calls after them, so back() is the latest "new_" call
    // if there was one, and otherwise the latest window start. The order is not chronological
    // across the two sources.
    std::vector<json> out;
    // The payload is the last start argument. Parsing does not throw: an argument that is not JSON
    // is still added, as a discarded value, and so counts towards the size.
    for (const QStringList& args : opened)
      if (!args.isEmpty()) out.push_back(json::parse(args.back().toStdString(), nullptr, false));
    // Calls from session windows are left out. The payload may arrive as JSON or as a string that
    // holds JSON, and both are brought to the same form.
    for (auto& s : sent)
      if (s.from == 0 && s.method.starts_with("new_"))
        out.push_back(s.arg.is_string() ? json::parse(s.arg.get<std::string>()) : s.arg);
    return out;
  }
  InstanceContext* main = nullptr;
  AccessProfile profile = AccessProfile::admin;
  std::vector<QString> toasts;
  std::vector<Sent> sent;
};

TEST_F(ConnectTest, MainWindowFormatsTheIdFieldAndOpensTheSession) {
  startMain();
  // Both kinds of controller are registered because connect writes the formatted ID into each of
  // them.
  auto field = main->registry().put(std::make_shared<IDTextEditingController>());
  auto plain = main->registry().put(std::make_shared<TextEditingController>());
  bool unfocused = false;
  run(connect(*main, FocusScope{[] { return false; }, [&] { unfocused = true; }}, " 123 456 789 "));
  EXPECT_EQ(field->text, "123 456 789");
  EXPECT_EQ(plain->text, "123 456 789");
  EXPECT_TRUE(unfocused);
  // The core is given the ID without blanks, although the fields show it in groups.
  EXPECT_EQ(lastCall("main_handle_relay_id")["args"]["id"], "123456789");
  pump();
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], 1);
  EXPECT_EQ(requests.back()["id"], "123456789");
  EXPECT_EQ(requests.back()["forceRelay"], false);
  // With no token passed in, the key is left out altogether instead of being sent as null.
  EXPECT_FALSE(requests.back().contains("connToken"));
  saveShot(hub->window(0), "connect_main_window");
}

TEST_F(ConnectTest, ChangedRelayNormalisationForcesTheRelay) {
  startMain();
  // The ID comes back without its "/r" suffix, and this difference alone turns forceRelay on,
  // although the caller did not ask for it. In the test above the ID is unchanged and forceRelay
  // stays false.
  run(connect(*main, {}, "987654321/r", {.isFileTransfer = true}, {.connToken = QString("tk")}));
  pump();
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], 2);
  EXPECT_EQ(requests.back()["id"], "987654321");
  EXPECT_EQ(requests.back()["forceRelay"], true);
  EXPECT_EQ(requests.back()["connToken"], "tk");
}

// Empty `kinds` mean a plain desktop session, and an empty `toast` means that the session must
// open.
struct RefusalCase {
  const char* name;
  AccessProfile profile;
  ConnectKinds kinds;
  std::optional<QString> toast;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes from WithParamInterface because ConnectTest already derives from the
// GoogleTest base class; TestWithParam would bring in a second copy of it.
class ConnectRefusal : public ConnectTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusal, ToastsAndOpensNothing) {
  const RefusalCase& c = GetParam();
  profile = c.profile;
  startMain();
  run(connect(*main, {}, "123456789", c.kinds));
  pump();
  if (c.toast) {
    // Compares the whole list, so a refusal that is shown twice fails as well.
    EXPECT_EQ(toasts, std::vector<QString>{*c.toast});
    EXPECT_TRUE(sessionRequests().empty());
  } else {
    EXPECT_TRUE(toasts.empty());
    EXPECT_EQ(sessionRequests().size(), 1u);
  }
}

// A client may open a desktop session, but each of the four other kinds listed is refused as
// advanced. The technician row shows that the terminal itself is not blocked, only the profile.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ConnectRefusal,
    ::testing::Values(RefusalCase{"guest_desktop", AccessProfile::guest, {}, kSignIn},
                      RefusalCase{"client_desktop", AccessProfile::client, {}, std::nullopt},
                      RefusalCase{"client_file_transfer", AccessProfile::client, {.isFileTransfer = true}, kNotAllowed},
                      RefusalCase{"client_camera", AccessProfile::client, {.isViewCamera = true}, kNotAllowed},
                      RefusalCase{"client_terminal", AccessProfile::client, {.isTerminal = true}, kNotAllowed},
                      RefusalCase{"client_tunnel", AccessProfile::client, {.isTcpTunneling = true}, kNotAllowed},
                      RefusalCase{"technician_terminal", AccessProfile::technician, {.isTerminal = true},
                                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConnectTest, SessionWindowForwardsToTheMainWindowWithTheTenKeys) {
  startMain();
  // Opens a real session window first, since instance 1 exists only after that. The wait covers
  // both its creation and its being shown.
  run(korvaneWinManager(*main).newRemoteDesktop("a", {}));
  ASSERT_TRUE(pumpUntil([&] { return hub->isOpen(1) && hub->window(1)->isVisible(); }));
  InstanceContext& sub = *instance(1);
  // Drops the traffic from opening that window, which would otherwise count as session requests
  // below.
  sent.clear();
  opened.clear();
  // isRDP is passed as true together with a terminal and without tunnelling; the forwarded call
  // must carry it as false. The blanks in the ID are gone by then too.
  run(connect(sub, {}, "11 22 33", {.isTerminal = true, .isRDP = true}, {.password = QString("pw")}));
  pump();
  // Points into `sent`, to which the observer appends, so no events may be pumped while the
  // pointer is in use. The loop keeps the last match.
  const Sent* call = nullptr;
  for (auto& s : sent)
    if (s.method == "connect") call = &s;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->from, 1);
  EXPECT_EQ(call->to, 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : call->arg.items()) keys.push_back(k);
  // All ten keys are sent, also those the caller left unset, such as connToken. The list is not
  // alphabetical, so the comparison fixes their order as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "isFileTransfer", "isViewCamera", "isTerminal", "isTcpTunneling",
                                            "isRDP", "password", "isSharedPassword", "forceRelay", "connToken"}));
  EXPECT_EQ(call->arg["id"], "112233");
  EXPECT_EQ(call->arg["isRDP"], false);
  EXPECT_EQ(call->arg["isTerminal"], true);
  EXPECT_EQ(call->arg["forceRelay"], false);
  // The main window opened the terminal itself.
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  // Type 5 is the terminal, as 1 is the desktop and 2 the file transfer in the tests above.
  EXPECT_EQ(requests.back()["type"], 5);
  EXPECT_EQ(requests.back()["id"], "112233");
  saveShot(hub->window(1), "connect_from_session_window");
}


struct ProfileCase {
  const char* name;
  QString userName;
  bool isAdmin;
  QString note;
  AccessProfile profile;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ProfileOf : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileOf, ByNameFlagAndNote) {
  const ProfileCase& c = GetParam();
  EXPECT_EQ(profileOf(c.userName, c.isAdmin, c.note), c.profile);
}

// The rules apply in order. An empty name is a guest whatever the flag and note say, then the
// admin flag wins over the note, then the note decides. The note matches anywhere in the text,
// ignoring case and accents and with either ending, so "equipe Técnica" and "TECNICO" both count,
// while "tech" does not. A name of one blank is not empty and gives a client.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileOf,
    ::testing::Values(ProfileCase{"no_name", "", true, "Técnico", AccessProfile::guest},
                      ProfileCase{"admin", "ana", true, "Técnico", AccessProfile::admin},
                      ProfileCase{"tecnico_word", "ana", false, QString::fromUtf8("Técnico de campo"),
                                  AccessProfile::technician},
                      ProfileCase{"upper_case", "ana", false, "TECNICO", AccessProfile::technician},
                      ProfileCase{"tecnica_inside", "ana", false, QString::fromUtf8("equipe Técnica"),
                                  AccessProfile::technician},
                      ProfileCase{"upper_accent", "ana", false, QString::fromUtf8("TÉCNICO"), AccessProfile::technician},
                      ProfileCase{"space_name", " ", false, "", AccessProfile::client},
                      ProfileCase{"other_note", "ana", false, "tech", AccessProfile::client}),
    [](const auto& p) { return std::string(p.param.name); });

// The access check as the main window has it by default: the stored sign-in and the
// window's toasts.
class DefaultAccess : public ShellTest {
 protected:
  void signIn(const std::string& token, const std::string& userInfo) {
    // The coroutine uses the captures of a temporary lambda, which lives only until the end of
    // this statement. It must therefore be finished by run() here and not be kept for later.
    run([&]() -> QCoro::Task<> {
      auto t = main->bind().mainSetLocalOption("access_token", token);
      co_await t;
      auto u = main->bind().mainSetLocalOption("user_info", userInfo);
      co_await u;
    }());
  }
  std::vector<QString> toasts() {
    std::vector<QString> out;
    // Without an overlay layer there can be no toast, so the result is an empty list and not a
    // failure.
    OverlayLayer* layer = OverlayLayer::of(shellOf(*main).navigator);
    if (!layer) return out;
    // Only toast entries are cast, because the cast is unchecked and relies on their view being a
    // QLabel.
    for (auto& e : layer->entries())
      if (e && e->kind() == OverlayEntry::Kind::toast) out.push_back(static_cast<QLabel*>(e->view())->text());
    return out;
  }
  InstanceContext* main = nullptr;
};

TEST_F(DefaultAccess, StoredSignInDecidesAndRefusalsAreToasts) {
  main = &started({});
  struct Step {
    const char* name;
    std::string token, userInfo;
    AccessProfile profile;
  };
  // Each step overwrites both options, so none depends on the one before. "no_token" holds the
  // user info of an admin and is still a guest, as the token is looked at first.
  // "admin_flag_as_text" gives a client because the string "true" is not the boolean true.
  for (const Step& s : {Step{"no_token", "", R"({"name":"ana","is_admin":true})", AccessProfile::guest},
                        Step{"no_user_info", "tok", "", AccessProfile::guest},
                        Step{"user_info_not_an_object", "tok", "[1]", AccessProfile::guest},
                        Step{"admin", "tok", R"({"name":"ana","is_admin":true})", AccessProfile::admin},
                        Step{"admin_flag_as_text", "tok", R"({"name":"ana","is_admin":"true"})", AccessProfile::client},
                        Step{"technician", "tok", R"({"name":"ana","note":"Técnico"})", AccessProfile::technician}}) {
    SCOPED_TRACE(s.name);
    signIn(s.token, s.userInfo);
    EXPECT_EQ(storedAccessProfileFromLocalOptions(*main), s.profile);
    // The callback that SessionAccess has by default must agree with the direct function, since
    // this fixture does not replace it.
    EXPECT_EQ(main->single<SessionAccess>().storedAccessProfile(), s.profile);
  }

  signIn("", "");
  EXPECT_FALSE(main->single<SessionAccess>().sessionAllowed(false));
  pump();
  EXPECT_EQ(toasts(), std::vector<QString>{kSignIn});
  saveShot(hub->window(0), "session_access_sign_in_toast");
  // Lets the first toast run out on the virtual clock; the list compared below may hold only the
  // second one.
  clockOf(*main).advance(3000);
  pump();

  signIn("tok", R"({"name":"cli","note":""})");
  // An allowed session shows no toast, so the single toast found below comes from the refused
  // advanced one.
  EXPECT_TRUE(main->single<SessionAccess>().sessionAllowed(false));
  EXPECT_FALSE(main->single<SessionAccess>().sessionAllowed(true));
  pump();
  EXPECT_EQ(toasts(), std::vector<QString>{kNotAllowed});
  saveShot(hub->window(0), "session_access_profile_toast");
}


// Runs the service checks against a main window whose core answers are set by a scenario, and
// counts the calls they make to the core in its journal.
class ServiceChecks : public ShellTest {
 protected:
  InstanceContext& startMain(json scenario) {
    // Has to come before started(), so that the instance sees these answers from its first call
    // on.
    standin::scenario(scenario);
    // The checks below run the start-up's own calls themselves.
    prepare = [](InstanceContext& ctx) { shellOf(ctx).checkUpdate = nullptr; };
    main = &started({});
    return *main;
  }
  // Runs a task whose waits are on the instance's virtual clock.
  template <typename T>
  T runTimed(QCoro::Task<T> task) {
    // Moves the virtual clock by 10 ms per round, so a wait inside the task ends without real time
    // passing. Once the task is ready, run() only fetches its result.
    EXPECT_TRUE(pumpUntil([&] {
      clockOf(*main).advance(10);
      return task.isReady();
    }));
    return run(std::move(task));
  }
  // For tasks without a result. As a non-template it is preferred to the template above, which
  // would also match with T as void.
  void runTimed(QCoro::Task<> task) {
    EXPECT_TRUE(pumpUntil([&] {
      clockOf(*main).advance(10);
      return task.isReady();
    }));
    run(std::move(task));
  }
  // `from` is a position in the journal. Tests note its size just before the call under test, and
  // so leave out what the start-up did.
  std::vector<json> callsOf(const std::string& name, std::size_t from = 0) {
    std::vector<json> out;
    json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i)
      if (j[i]["call"] == name) out.push_back(j[i]["args"]);
    return out;
  }
  InstanceContext* main = nullptr;
};

struct BlockableCase {
  const char* name;
  std::optional<std::string> byPermissions;  // the core's common getter
  std::string accessMode;
  std::string allowModification;
  bool blockable;
};

void PrintTo(const BlockableCase& c, std::ostream* os) { *os << c.name; }

class CanBeBlocked : public ServiceChecks, public ::testing::WithParamInterface<BlockableCase> {};

TEST_P(CanBeBlocked, ByPermissionsElseByAccessMode) {
  const BlockableCase& c = GetParam();
  json common = json::object();
  // The key is left out when the case has no value, which is a different situation from an empty
  // answer; both are in the table.
  if (c.byPermissions) common["is-remote-modify-enabled-by-control-permissions"] = *c.byPermissions;
  InstanceContext& ctx = startMain({{"common", common}});
  run([&]() -> QCoro::Task<> {
    auto mode = ctx.bind().mainSetOption("access-mode", c.accessMode);
    co_await mode;
    auto allow = ctx.bind().mainSetOption("allow-remote-config-modification", c.allowModification);
    co_await allow;
  }());
  EXPECT_EQ(run(canBeBlocked(ctx)), c.blockable);
}

// Only "true" and "false" from the permissions decide, and then they win over the access mode. An
// empty, absent or unknown answer such as "maybe" falls through to the mode: "view" is blocked,
// "full" is not, and for "custom" or an unset mode only "Y" prevents blocking.
INSTANTIATE_TEST_SUITE_P(
    Table, CanBeBlocked,
    ::testing::Values(BlockableCase{"permitted", "true", "view", "", false},
                      BlockableCase{"not_permitted", "false", "full", "Y", true},
                      BlockableCase{"view", std::nullopt, "view", "Y", true},
                      BlockableCase{"full", std::nullopt, "full", "", false},
                      BlockableCase{"custom_not_allowed", std::nullopt, "custom", "", true},
                      BlockableCase{"custom_allowed", "", "custom", "Y", false},
                      BlockableCase{"custom_no", "maybe", "custom", "N", true},
                      BlockableCase{"unset_mode_allowed", std::nullopt, "", "Y", false}),
    [](const auto& p) { return std::string(p.param.name); });

struct MouseCase {
  const char* name;
  std::optional<bool> check;  // the check's answer; none: no check given
  json idleMs;                // the core's last mouse input before the check; null: none
  bool initial;
  bool blocked;
};

void PrintTo(const MouseCase& c, std::ostream* os) { *os << c.name; }

class ShouldBeBlocked : public ServiceChecks, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(ShouldBeBlocked, ByRecentMouseInput) {
  const MouseCase& c = GetParam();
  InstanceContext& ctx = startMain({{"system", {{"mouse_idle_ms", c.idleMs}}}});
  auto flag = std::make_shared<Rx<bool>>(c.initial);
  std::function<QCoro::Task<bool>()> check;
  if (c.check) check = [answer = *c.check]() -> QCoro::Task<bool> { co_return answer; };
  std::size_t mark = standin::journal().size();
  runTimed(shouldBeBlocked(ctx, flag, check));
  EXPECT_EQ(flag->value(), c.blocked);
  // A check that answers false settles the result, so the core is not asked for the mouse time.
  // With no check, or one that answers true, it is asked exactly once.
  EXPECT_EQ(callsOf("main_get_mouse_time", mark).size(), c.check == std::optional<bool>(false) ? 0u : 1u);
}

// Each row starts the flag at the opposite of the expected value, so a call that leaves it alone
// fails. The limit for recent input lies between the 50 ms and 200 ms rows, and no input at all
// counts as not recent.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldBeBlocked,
    ::testing::Values(MouseCase{"recent_input", std::nullopt, 50, false, true},
                      MouseCase{"older_input", std::nullopt, 200, true, false},
                      MouseCase{"no_input", std::nullopt, nullptr, true, false},
                      MouseCase{"check_true_recent", true, 50, false, true},
                      MouseCase{"check_false", false, 50, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServiceChecks, AFailingCheckLeavesTheBlockFlag) {
  InstanceContext& ctx = startMain({{"system", {{"mouse_idle_ms", 50}}}});
  auto flag = std::make_shared<Rx<bool>>(true);
  // The capture has to exist before the call, as it is what collects the log line checked below.
  DebugLog::Capture capture(ctx.log());
  runTimed(shouldBeBlocked(ctx, flag, []() -> QCoro::Task<bool> {
    throw std::runtime_error("no answer");
    // Not reached, but it makes the lambda a coroutine. The exception then arrives when the task
    // is awaited and not at the call that creates it.
    co_return false;
  }));
  EXPECT_TRUE(flag->value());
  auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shouldBeBlocked: no answer"), 1);
}

// `asked` tells whether the user is asked for rights, and `stored` whether the stop-service option
// is written afterwards.
struct ServiceCase {
  const char* name;
  bool installed;
  bool superUser;
  bool start;
  bool asked;
  bool stored;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class StartService : public ServiceChecks, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(StartService, AsksForRightsWhenInstalled) {
  const ServiceCase& c = GetParam();
  InstanceContext& ctx = startMain({{"system", {{"installed", c.installed}, {"super_user", c.superUser}}}});
  // Hidden on purpose, so that a visible window later can only be the work of start_service.
  hub->hide(0);
  std::size_t mark = standin::journal().size();
  run(start_service(ctx, c.start));
  EXPECT_EQ(callsOf("main_check_super_user_permission", mark).size(), c.asked ? 1u : 0u);
  if (c.asked) {
    EXPECT_TRUE(hub->window(0)->isVisible());  // shown again after the request
  }
  // Reads the journal afresh on each call, which lets it serve as the condition of the wait below.
  auto stored = [&] {
    std::vector<json> out;
    for (const json& a : callsOf("main_set_option", mark))
      if (a["key"] == "stop-service") out.push_back(a["value"]);
    return out;
  };
  if (c.stored) {
    ASSERT_TRUE(pumpUntil([&] { return !stored().empty(); }));
    // The option says "stop", so it holds the negation of `start`. Comparing the whole list also
    // fixes that it is written just once.
    EXPECT_EQ(stored(), std::vector<json>{ctx.options().bool2option("stop-service", !c.start).toStdString()});
  } else {
    // Gives a late write the chance to show up before the list is required to be empty.
    pump();
    EXPECT_TRUE(stored().empty());
  }
}

// When installed, a refusal leaves the option alone and a grant stores it for both stop and start.
// When not installed, the option is stored without asking, even though super_user is false.
INSTANTIATE_TEST_SUITE_P(
    Table, StartService,
    ::testing::Values(ServiceCase{"installed_refused", true, false, true, true, false},
                      ServiceCase{"installed_granted_stop", true, true, false, true, true},
                      ServiceCase{"installed_granted_start", true, true, true, true, true},
                      ServiceCase{"not_installed", false, false, false, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServiceChecks, UpdateCheckAsksTheCoreASecondLaterAndKeepsTheUrl) {
  const std::string url = "https://127.0.0.1/korvane-2.0.dmg";
  InstanceContext& ctx = startMain({{"software_update_url", url}});
  std::vector<json> notices;
  std::size_t mark = standin::journal().size();
  checkUpdate(ctx, [&](const json& e) { notices.push_back(e); });
  // At 999 ms nothing may have been sent, and the one further millisecond releases the call, which
  // fixes the delay at exactly 1000 ms.
  clockOf(ctx).advance(999);
  pump();
  EXPECT_TRUE(callsOf("main_get_software_update_url", mark).empty());
  clockOf(ctx).advance(1);
  ASSERT_TRUE(pumpUntil([&] { return ctx.stateGlobal().updateUrl.value() == QString::fromStdString(url); }));
  // The count of one holds because startMain turns off the shell's own update check, which would
  // add a call of its own.
  EXPECT_EQ(callsOf("main_get_software_update_url", mark).size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["name"], "check_software_update_finish");
  EXPECT_EQ(notices[0]["url"], url);
}

}  // namespace
}  // namespace korvane::testing
