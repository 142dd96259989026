// The configuration, security, peer and HTTP calls from KorvaneImpl through the stand-in
// core into the configuration store under the test's HOME: the typed results, texts that
// must persist exactly, HTTP polled as the UI polls it, and the theme and language
// events that reach the other windows' handler tables.
#include <support/child_process.hpp>

#include <filesystem>
#include <regex>
#include <thread>

#include "bridge_fixture.hpp"

namespace korvane::testing {
namespace {

class ConfigCallsBridge : public BridgeTest {
 protected:
  // The windows' instances end and the stand-in's process state is loaded again.
  PlatformFFI& restarted() {
    pump();
    instances_.clear();
    pump();
    standin::reset();
    return boundFFI();
  }
};

TEST_F(ConfigCallsBridge, OptionTextsPersistExactlyAndLocalOptionsSurviveARestart) {
  // A pointer, because it must be set to the new instance's calls after the restart.
  auto* b = &boundFFI().ffiBind();
  // Line breaks of both styles, quotes, a trailing backslash and characters outside ASCII, in keys
  // as well as values: texts that a slip in escaping or newline handling would change.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"multi\nline", "a\nb\r\nc"}, {"\"quoted\"", "it's \"so\" \\"}, {"schlüssel-鍵", "wert ✓ 値 🙂"}};
  for (auto& [k, v] : texts) {
    await(b->mainSetOption(k, v));
    await(b->mainSetLocalOption(k, v));
    await(b->mainSetUserDefaultOption(k, v));
  }
  b = &restarted().ffiBind();
  for (auto& [k, v] : texts) {
    EXPECT_EQ(await(b->mainGetOption(k)), v) << k;
    EXPECT_EQ(b->mainGetOptionSync(k), v) << k;
    EXPECT_EQ(b->mainGetLocalOption(k), v) << k;
    EXPECT_EQ(b->mainGetUserDefaultOption(k), v) << k;
  }
  // All options come as one JSON text, so the keys must survive this second encoding too.
  json all = json::parse(await(b->mainGetOptions()));
  for (auto& [k, v] : texts) EXPECT_EQ(all[k], v) << k;
  expectBalanced();
}

TEST_F(ConfigCallsBridge, TypedResultsOfTheSecurityCalls) {
  auto& b = boundFFI().ffiBind();
  EXPECT_EQ(b.mainMaxEncryptLen(), 128u);
  EXPECT_EQ(await(b.mainGetSocks()).size(), 0u);
  // The spaces around the address are dropped before it is stored, as the next read shows.
  await(b.mainSetSocks(" 127.0.0.1:1080 ", "u", "p"));
  EXPECT_EQ(await(b.mainGetSocks()).toVector(), (std::vector<std::string>{"127.0.0.1:1080", "u", "p"}));
  EXPECT_TRUE(await(b.mainGetProxyStatus()));
  EXPECT_TRUE(await(b.mainSetPermanentPasswordWithResult("Pw-1234")));
  // An empty text is the success answer here, not a missing one.
  EXPECT_EQ(b.mainSetUnlockPin("2468"), "");
  EXPECT_EQ(b.mainGetUnlockPin(), "2468");
  EXPECT_EQ(await(b.mainGetTrustedDevices()), "");

  std::string uri = await(b.mainGenerate2Fa());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(uri, m, std::regex("secret=([^&]+)")));
  // Generating a secret does not switch 2FA on; only a verified code does. The code comes from
  // oathtool, independent of the core.
  EXPECT_FALSE(b.mainHasValid2FaSync());
  EXPECT_TRUE(await(b.mainVerify2Fa(shell("oathtool --totp -b " + m[1].str()))));
  EXPECT_TRUE(b.mainHasValid2FaSync());

  await(b.mainChangeId("renamed_1"));
  // A single space means that the change is still running, and an empty text that it succeeded.
  // The loop is bounded, so a change that never finishes fails the check after it.
  std::string status = " ";
  for (int i = 0; i < 100 && status == " "; ++i) status = await(b.mainGetAsyncStatus());
  EXPECT_EQ(status, "");
  EXPECT_EQ(await(b.mainGetMyId()), "renamed_1");
  expectBalanced();
}

TEST_F(ConfigCallsBridge, HttpThroughTheCoreIsPolledUntilItsResponse) {
  // Python's own file server on loopback serves a file that is not UTF-8.
  auto dir = std::filesystem::path(std::getenv("HOME")) / "served";
  std::filesystem::create_directories(dir);
  // The bytes are 3 + 2 + 4 = 9, the Content-Length expected below; the two in the middle are not
  // valid UTF-8.
  write_file(dir / "data.bin", std::string("ok \xff\xfe end", 9));
  // Port 0 lets the system pick a free port, which is read from the server's first line; -u keeps
  // Python from holding that line in its buffer.
  ChildProcess server({KORVANE_SYSTEM_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                       dir.string(), "0"},
                      {});
  auto line = server.line();
  std::smatch m;
  ASSERT_TRUE(line && std::regex_search(*line, m, std::regex("port (\\d+)"))) << line.value_or("<none>");
  std::string url = "http://127.0.0.1:" + m[1].str() + "/data.bin";

  auto& b = boundFFI().ffiBind();
  await(b.mainHttpRequest(url, "get", std::nullopt, R"({"Content-Type": "application/json"})"));
  std::optional<std::string> answer = " ";
  // Waits at least 2000 times 5 ms, about 10 seconds, before giving up. A null answer also ends
  // the loop and is caught by the assertion after it.
  for (int i = 0; i < 2000 && answer == " "; ++i) {
    answer = await(b.mainGetHttpStatus(url));
    if (answer == " ") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(answer.has_value());
  json r = json::parse(*answer);
  EXPECT_EQ(r["status_code"], 200);
  // Each invalid byte becomes one U+FFFD of three bytes, so the body grows to 13 bytes while the
  // header still tells the 9 that were sent.
  EXPECT_EQ(r["body"], "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(r["headers"]["Content-Length"], "9");
  // A second poll has nothing left: null, the failed request of the UI.
  EXPECT_FALSE(await(b.mainGetHttpStatus(url)).has_value());
  expectBalanced();
}

TEST_F(ConfigCallsBridge, ThemeAndLanguageReachTheOtherWindowsOnly) {
  auto& main = boundFFI();
  StartArguments remote;
  remote.desktopType = DesktopType::remote;
  remote.windowId = 2;
  auto& other = boundFFI(remote);
  std::vector<std::string> mainSeen, otherSeen;
  // Both windows register the same handlers, so an empty mainSeen means that the event was not
  // sent there, not that nobody listened.
  for (auto [ffi, seen] : {std::pair{&main, &mainSeen}, std::pair{&other, &otherSeen}})
    for (const char* name : {"theme", "language"})
      ffi->registerEventHandler(name, "test", [seen](const PlatformFFI::Event& e) -> QCoro::Task<> {
        seen->push_back(e.dump());
        co_return;
      });
  await(main.ffiBind().mainChangeTheme("dark"));
  await(main.ffiBind().mainChangeLanguage("fr"));
  ASSERT_TRUE(pumpUntil([&] { return otherSeen.size() == 2; }));
  // One more round, so that an event wrongly sent to the main window would arrive before the last
  // check.
  pump();
  // The order in which the two events arrive is not part of the test.
  std::sort(otherSeen.begin(), otherSeen.end());
  EXPECT_EQ(otherSeen, (std::vector<std::string>{R"({"name":"language","lang":"fr"})",
                                                 R"({"name":"theme","dark":"dark"})"}));
  EXPECT_TRUE(mainSeen.empty());
}

}  // namespace
}  // namespace korvane::testing
