// The file-transfer, terminal and connection-manager calls through the UI's bridge
// against the stand-in core: a hostile peer listing meets the UI's join, a download of
// what is left is compared by sha256sum, a terminal on a real pty answers `stty size`,
// and the connection-manager and miscellaneous calls give their results in their types.
#include <QByteArray>

#include <cstdio>
#include <filesystem>

#include "bridge_fixture.hpp"
#include "models/file_model/peer_names.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string name;
  bool accepted;
};

TEST(PeerNames, OnlySingleComponentsAreJoined) {
  const std::vector<NameCase> cases = {
      {"report.pdf", true},  {"..hidden", true},  {".bashrc", true},   {"a b", true},
      {"", false},           {".", false},        {"..", false},       {"../x", false},
      {"a/b", false},        {"/etc/passwd", false}, {"a\\b", false},  {"..\\x", false},
      {std::string("a\0b", 3), false}, {"dir/", false}};
  // isSinglePathComponent and joinPeerName must agree on each name: a refused name yields no path
  // at all, not a cleaned one.
  for (auto& c : cases) {
    EXPECT_EQ(file_model::isSinglePathComponent(c.name), c.accepted) << c.name;
    auto joined = file_model::joinPeerName("/home/me/Downloads", c.name);
    EXPECT_EQ(joined.has_value(), c.accepted) << c.name;
    if (joined) {
      EXPECT_EQ(*joined, "/home/me/Downloads/" + c.name);
    }
  }
  // A base that already ends in the separator gets no second one, so the result is not "//x".
  EXPECT_EQ(file_model::joinPeerName("/", "x"), "/x");
}

// Returns the 64 hex digits that start the tool's output and leaves out the file name after them,
// so sums of files in different folders can be compared. The single quotes keep "also fine" one
// shell argument; a path that itself holds a single quote would break the command.
std::string sha256sum(const fs::path& p) {
  FILE* f = ::popen(("sha256sum -- '" + p.string() + "'").c_str(), "r");
  if (!f) return "";
  char buf[65] = {};
  std::size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

class PeerFilesTest : public BridgeTest {
 protected:
  // A started file-transfer (or terminal) session whose events are collected.
  std::unique_ptr<FFI> open(PlatformFFI& ffi, const QUuid& id, bool terminal) {
    auto& b = ffi.ffiBind();
    // File transfer and terminal are opposite flags here, so a session opens as exactly one of the
    // two.
    EXPECT_EQ(b.sessionAddSync(id, "peer", !terminal, false, false, false, terminal, "", false, "", false,
                               std::nullopt),
              "");
    auto f = std::make_unique<FFI>(ffi, id, "peer");
    // The collector is set before start(), so the first events already find it. It captures the
    // fixture, so the returned FFI must not be used beyond the test.
    f->setDispatcher([this](const json& e) -> QCoro::Task<> {
      events_.push_back(e);
      co_return;
    });
    f->start();
    return f;
  }
  // Searches from the oldest event on each pass and removes nothing, so it also finds events that
  // came before the call. Repeated events of one name therefore need a predicate to tell them
  // apart. On timeout the result is a null json, which is why callers check is_object() first.
  json waitEvent(const std::string& name, std::function<bool(const json&)> pred = nullptr) {
    json found;
    pumpUntil([&] {
      for (auto& e : events_)
        if (e.value("name", "") == name && (!pred || pred(e))) {
          found = e;
          return true;
        }
      return false;
    }, 30000);
    return found;
  }
  // Joins the decoded data of one terminal in order of arrival, so text that was split over
  // several events can still be found as a whole.
  std::string terminalOutput(int id) {
    std::string out;
    for (auto& e : events_)
      if (e.value("name", "") == "terminal_response" && e["terminal_id"] == id && e["type"] == "data")
        out += QByteArray::fromBase64(QByteArray::fromStdString(e["data"].get<std::string>())).toStdString();
    return out;
  }
  // Grows for the length of one test; gtest builds a new fixture object for each, so nothing
  // carries over.
  std::vector<json> events_;
};

TEST_F(PeerFilesTest, AHostileListingLeavesOnlyItsSafeNamesToDownload) {
  fs::path remote = fs::canonical(home_.path()) / "peer", local = fs::canonical(home_.path()) / "Downloads";
  fs::create_directories(remote);
  fs::create_directories(local);
  // 100003 bytes, while the listing below claims size 3 for every entry; the check sums compare
  // the real content.
  write_file(remote / "fine", std::string(100000, 'f') + "end");
  write_file(remote / "also fine", "second");
  json entries = json::array();
  for (const std::string& n : std::vector<std::string>{"../escaped", "a/b", "/etc/evil", "", std::string("n\0ul", 4),
                                                     "..", ".", "fine", "..\\win", "also fine"})
    entries.push_back({{"entry_type", 4}, {"modified_time", 1}, {"name", n}, {"size", 3}});
  standin::scenario({{"session", {{"displays", json::array()}}},
                     {"files", {{"remote_root", remote.string()}, {"listings", {{remote.string(), entries}}}}}});
  auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  auto& b = ffi.ffiBind();
  QUuid id = QUuid::createUuid();
  auto f = open(ffi, id, false);
  await(b.sessionReadRemoteDir(id, remote.string(), false));
  json dir = waitEvent("file_dir");
  ASSERT_TRUE(dir.is_object());
  EXPECT_EQ(dir["is_local"], "false");
  // The event carries the listing as JSON text inside a string field, hence the second parse.
  json listing = json::parse(dir["value"].get<std::string>());
  std::vector<std::string> accepted;
  int job = 1;
  for (auto& e : listing["entries"]) {
    // A refused name is skipped before any transfer is requested, so this join alone decides what
    // the peer's names can reach.
    auto to = file_model::joinPeerName(local.string(), e["name"].get<std::string>());
    if (!to) continue;
    accepted.push_back(e["name"]);
    await(b.sessionSendFiles(id, job, (remote / e["name"].get<std::string>()).string(), *to, 0, false, true, false));
    // The job_done of job 1 is still in the list when job 2 runs, so the wait must match the id,
    // which the event holds as a string.
    ASSERT_TRUE(waitEvent("job_done", [&](const json& ev) { return ev["id"] == std::to_string(job); }).is_object());
    ++job;
  }
  EXPECT_EQ(accepted, (std::vector<std::string>{"fine", "also fine"}));
  for (auto& n : accepted) EXPECT_EQ(sha256sum(local / n), sha256sum(remote / n)) << n;
  std::vector<std::string> present;
  // "../escaped" joined to Downloads would land directly in the home folder, so that is where the
  // test looks for it.
  for (auto& e : fs::directory_iterator(home_.path())) present.push_back(e.path().filename());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(std::count(present.begin(), present.end(), "escaped"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 2);
  expectBalanced();
}

TEST_F(PeerFilesTest, ATerminalOnARealPty) {
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  auto& b = ffi.ffiBind();
  QUuid id = QUuid::createUuid();
  auto f = open(ffi, id, true);
  // Rows come first, then columns, the order in which "stty size" prints them.
  await(b.sessionOpenTerminal(id, 1, 24, 80));
  json opened = waitEvent("terminal_response", [](const json& e) { return e["type"] == "opened"; });
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["success"], true);
  // The terminal may echo the typed line, but that holds MA''RK with the quotes. The shell joins
  // the two pieces, so a plain MARK shows that the command ran.
  await(b.sessionSendTerminalInput(id, 1, "stty size; echo 'MA''RK'\n"));
  // The pty turns the newline of the output into "\r\n", so the expected text has both characters.
  ASSERT_TRUE(pumpUntil([&] { return terminalOutput(1).find("24 80\r\nMARK") != std::string::npos; }, 30000));
  // The resize has to come before the second "stty size", which is expected to report 40 132.
  await(b.sessionResizeTerminal(id, 1, 40, 132));
  await(b.sessionSendTerminalInput(id, 1, "stty size; exit 3\n"));
  // "exit 3" ends the shell, and its status comes back in the closed event as the string "3".
  json closed = waitEvent("terminal_response", [](const json& e) { return e["type"] == "closed"; });
  ASSERT_TRUE(closed.is_object());
  EXPECT_EQ(closed["exit_code"], "3");
  EXPECT_NE(terminalOutput(1).find("40 132"), std::string::npos);
  expectBalanced();
}

TEST_F(PeerFilesTest, ConnectionManagerAndOtherAnswersInTheirTypes) {
  standin::scenario({{"cm", {{"clients", {{{"id", 4}, {"name", "dana"}, {"last_click_ms_ago", 10}}}},
                             {"hide_cm", "true"}}},
                     {"build", {{"incoming_only", true}}},
                     {"install", {{"options", {{"PRINTER", "1"}}}}},
                     {"translations", {{"fr", {{"Close", "Fermer"}}}}}});
  auto& b = boundFFI().ffiBind();
  EXPECT_EQ(await(b.cmGetConfig()), "true");
  EXPECT_EQ(json::parse(await(b.cmGetClientsState()))[0]["name"], "dana");
  // The argument is the count the caller already knows. With one client in the scenario, 1 means
  // no change and gives nullopt, while 0 gives the new count as the string "1".
  EXPECT_EQ(await(b.cmCheckClientsLength(1)), std::nullopt);
  EXPECT_EQ(await(b.cmCheckClientsLength(0)), "1");
  EXPECT_EQ(await(b.cmGetClientsLength()), 1u);
  await(b.cmCheckClickTime(4));
  // The scenario gives the click as an age of 10 ms, but the answer is an absolute time in
  // milliseconds, far above any such age.
  EXPECT_GT(await(b.cmGetClickTime()), 1.6e12);
  await(b.cmSwitchPermission(4, "audio", true));
  // The state is fetched again, because the earlier answer was a JSON snapshot that the switch
  // cannot alter.
  EXPECT_EQ(json::parse(await(b.cmGetClientsState()))[0]["audio"], true);
  EXPECT_TRUE(b.isIncomingOnly());
  EXPECT_FALSE(b.isOutgoingOnly());
  EXPECT_EQ(b.installInstallOptions(), R"({"PRINTER":"1"})");
  // As text "1.10.0" sorts before "1.9.9"; the numbers must order by component, 10 above 9.
  EXPECT_GT(b.versionToNumber("1.10.0"), b.versionToNumber("1.9.9"));
  EXPECT_EQ(b.translate("Close", "fr"), "Fermer");
  // The scenario has no "de" table, so the key itself comes back.
  EXPECT_EQ(b.translate("Close", "de"), "Close");
  EXPECT_EQ(b.getDoubleClickTime(), 500);
  await(b.setLocalVantileOption("peer-sorting", "Remote ID"));
  EXPECT_EQ(b.getLocalVantileOption("peer-sorting"), "Remote ID");
  expectBalanced();
}

}  // namespace
}  // namespace korvane::testing
