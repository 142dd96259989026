// The access table and `connect` from the main window and from a session window, over real
// instances bound to the stand-in core.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "main/session_access.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

struct AccessCase {
  const char* name;
  AccessProfile profile;
  bool advanced;
  std::optional<QString> toast;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

const QString kSignIn = "Entre com a sua conta para acessar outros computadores.";
const QString kNotAllowed = "O seu perfil não permite esta função.";

class AccessTable : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTable, RefusesWithTheFixedText) {
  const AccessCase& c = GetParam();
  EXPECT_EQ(sessionRefusal(c.profile, c.advanced), c.toast);
  EXPECT_EQ(advancedSessionAllowed(c.profile),
            c.profile == AccessProfile::admin || c.profile == AccessProfile::technician);
}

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

TEST(FormatId, GroupsDigitsFromTheRight) {
  EXPECT_EQ(formatID("123456789"), "123 456 789");
  EXPECT_EQ(formatID("1234567"), "1 234 567");
  EXPECT_EQ(formatID(" 12 34 "), "1 234");
  EXPECT_EQ(formatID("12"), "12");
  EXPECT_EQ(formatID("abc 1"), "abc 1");
}

struct Sent {
  int from, to;
  std::string method;
  json arg;
};

class ConnectTest : public ShellTest {
 protected:
  void startMain() {
    prepare = [this](InstanceContext& ctx) {
      SessionAccess& access = ctx.single<SessionAccess>();
      access.storedAccessProfile = [this] { return profile; };
      access.showToast = [this](const QString& t) { toasts.push_back(t); };
    };
    main = &started({});
    ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(*main).activeWindows() == std::vector<int>{0}; }));
    hub->callObserver = [this](int from, int to, const QString& m, const json& a) {
      sent.push_back({from, to, m.toStdString(), a});
    };
  }
  // The new-session payloads the main window sent: start arguments of new windows and
  // "new_..." calls to existing ones, in order, as (window type, payload).
  std::vector<json> sessionRequests() const {
    std::vector<json> out;
    for (const QStringList& args : opened)
      if (!args.isEmpty()) out.push_back(json::parse(args.back().toStdString(), nullptr, false));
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
  auto field = main->registry().put(std::make_shared<IDTextEditingController>());
  auto plain = main->registry().put(std::make_shared<TextEditingController>());
  bool unfocused = false;
  run(connect(*main, FocusScope{[] { return false; }, [&] { unfocused = true; }}, " 123 456 789 "));
  EXPECT_EQ(field->text, "123 456 789");
  EXPECT_EQ(plain->text, "123 456 789");
  EXPECT_TRUE(unfocused);
  EXPECT_EQ(lastCall("main_handle_relay_id")["args"]["id"], "123456789");
  pump();
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], 1);
  EXPECT_EQ(requests.back()["id"], "123456789");
  EXPECT_EQ(requests.back()["forceRelay"], false);
  EXPECT_FALSE(requests.back().contains("connToken"));
  saveShot(hub->window(0), "connect_main_window");
}

TEST_F(ConnectTest, ChangedRelayNormalisationForcesTheRelay) {
  startMain();
  run(connect(*main, {}, "987654321/r", {.isFileTransfer = true}, {.connToken = QString("tk")}));
  pump();
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], 2);
  EXPECT_EQ(requests.back()["id"], "987654321");
  EXPECT_EQ(requests.back()["forceRelay"], true);
  EXPECT_EQ(requests.back()["connToken"], "tk");
}

struct RefusalCase {
  const char* name;
  AccessProfile profile;
  ConnectKinds kinds;
  std::optional<QString> toast;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConnectRefusal : public ConnectTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusal, ToastsAndOpensNothing) {
  const RefusalCase& c = GetParam();
  profile = c.profile;
  startMain();
  run(connect(*main, {}, "123456789", c.kinds));
  pump();
  if (c.toast) {
    EXPECT_EQ(toasts, std::vector<QString>{*c.toast});
    EXPECT_TRUE(sessionRequests().empty());
  } else {
    EXPECT_TRUE(toasts.empty());
    EXPECT_EQ(sessionRequests().size(), 1u);
  }
}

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
  run(korvaneWinManager(*main).newRemoteDesktop("a", {}));
  ASSERT_TRUE(pumpUntil([&] { return hub->isOpen(1) && hub->window(1)->isVisible(); }));
  InstanceContext& sub = *instance(1);
  sent.clear();
  opened.clear();
  run(connect(sub, {}, "11 22 33", {.isTerminal = true, .isRDP = true}, {.password = QString("pw")}));
  pump();
  const Sent* call = nullptr;
  for (auto& s : sent)
    if (s.method == "connect") call = &s;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->from, 1);
  EXPECT_EQ(call->to, 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : call->arg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "isFileTransfer", "isViewCamera", "isTerminal", "isTcpTunneling",
                                            "isRDP", "password", "isSharedPassword", "forceRelay", "connToken"}));
  EXPECT_EQ(call->arg["id"], "112233");
  EXPECT_EQ(call->arg["isRDP"], false);
  EXPECT_EQ(call->arg["isTerminal"], true);
  EXPECT_EQ(call->arg["forceRelay"], false);
  // The main window opened the terminal itself.
  auto requests = sessionRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], 5);
  EXPECT_EQ(requests.back()["id"], "112233");
  saveShot(hub->window(1), "connect_from_session_window");
}

}  // namespace
}  // namespace korvane::testing
