// Links and option lists handled by a real main window over the stand-in core.
#include <gtest/gtest.h>

#include "main/link_handler.hpp"
#include "main/session_access.hpp"
#include "shell_fixture.hpp"

namespace korvane::testing {
namespace {

class LinkHandlerTest : public ShellTest {
 protected:
  void startMain() {
    prepare = [this](InstanceContext& ctx) {
      SessionAccess& access = ctx.single<SessionAccess>();
      access.storedAccessProfile = [this] { return profile; };
      access.showToast = [this](const QString& t) { toasts.push_back(t); };
    };
    main = &started({});
    ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(*main).activeWindows() == std::vector<int>{0}; }));
  }
  std::vector<json> newWindows() const {
    std::vector<json> out;
    for (const QStringList& a : opened) out.push_back(json::parse(a.back().toStdString(), nullptr, false));
    return out;
  }
  std::vector<std::string> callsSince(std::size_t from) {
    auto all = journalCalls(standin::journal());
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  InstanceContext* main = nullptr;
  AccessProfile profile = AccessProfile::admin;
  std::vector<QString> toasts;
};

TEST_F(LinkHandlerTest, RequestRunsAfterTheCallReturns) {
  startMain();
  EXPECT_TRUE(handleUriLink(*main, {}, std::nullopt, QString("korvane://123456789/r?PASSWORD=pw&relay=0")));
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  json req = newWindows().back();
  EXPECT_EQ(req["type"], 1);
  EXPECT_EQ(req["id"], "123456789/r");  // no relay normalisation here
  EXPECT_EQ(req["password"], "pw");
  EXPECT_EQ(req["forceRelay"], true);
}

TEST_F(LinkHandlerTest, TerminalAdminSetsTheVariableRightBeforeItsRequest) {
  startMain();
  std::size_t mark = journalCalls(standin::journal()).size();
  EXPECT_TRUE(handleUriLink(*main, {"--terminal-admin", "7", "--relay"}));
  auto before = callsSince(mark);
  EXPECT_EQ(std::count(before.begin(), before.end(), "main_set_env"), 0);
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  auto calls = callsSince(mark);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "main_set_env"), 1);
  EXPECT_EQ(lastCall("main_set_env")["args"], json({{"key", "IS_TERMINAL_ADMIN"}, {"value", "Y"}}));
  EXPECT_EQ(newWindows().back()["type"], 5);
  EXPECT_EQ(newWindows().back()["id"], "7");
}

struct HandleCase {
  const char* name;
  QStringList cmdArgs;
  std::optional<QString> uriString;
  AccessProfile profile;
  bool handled;
  int toasts;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class HandleTable : public LinkHandlerTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleTable, AnswersAndOpens) {
  const HandleCase& c = GetParam();
  profile = c.profile;
  startMain();
  EXPECT_EQ(handleUriLink(*main, c.cmdArgs, std::nullopt, c.uriString), c.handled);
  pump();
  EXPECT_EQ(static_cast<int>(toasts.size()), c.toasts);
  if (!c.handled) {
    EXPECT_TRUE(opened.empty());
  }
}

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
  EXPECT_FALSE(run(initUniLinks(*main, QString())));
  DebugLog::Capture capture(main->log());
  EXPECT_TRUE(run(initUniLinks(*main, QString("korvane://file-transfer/9?password=hidden"))));
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(newWindows().back()["type"], 2);
  run(onArrivingLink(*main, QString("korvane://55?password=hidden"), false));
  EXPECT_EQ(lastCall("send_url_scheme")["args"]["url"], "korvane://55?password=hidden");
  run(onArrivingLink(*main, std::nullopt));
  for (const std::string& l : capture.lines()) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
  EXPECT_FALSE(capture.lines().empty());
}

}  // namespace
}  // namespace korvane::testing
