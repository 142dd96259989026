// The App process's log: debug-console and bridge lines reach stderr and the log file in
// the daemon's line form.
#include <gtest/gtest.h>
#include <log/capture.hpp>
#include <log/log.hpp>
#include <support/temp_home.hpp>

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/app_log.hpp"
#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/peer_model.hpp"
#include "models/session_model/cursor_data.hpp"

namespace korvane::testing {
namespace {

std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class AppLogTest : public HomeTest {};

TEST_F(AppLogTest, TheFolderIsBesideTheDaemonsUnderTheHome) {
  EXPECT_EQ(appLogFolder(), std::filesystem::path(std::getenv("HOME")) / "Library/Logs/Korvane/app");
}

TEST_F(AppLogTest, DebugAndBridgeLinesGoToStderrAndTheFile) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  std::filesystem::path file;
  {
    auto log = AppLog::start(appLogFolder(), err);
    file = log->filePath();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.parent_path(), appLogFolder());
    DebugLog console;
    console.print("launch args: [--cm]");
    KLOG_INFO("app::bridge", "registerEventHandler {} {}", "theme", "theme");
  }
  // Gone with the handle: nothing more is written.
  KLOG_INFO("app::bridge", "after the log ended");
  std::string errText = readAll(err);
  std::fclose(err);
  std::string fileText = read_file(file);
  // "[YYYY-MM-DD HH:MM:SS.ffffff +HH:MM] LEVEL [file:line] message"
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[[^\]]+:\d+\] )");
  for (const std::string& text : {errText, fileText}) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_TRUE(std::regex_search(lines[0], line)) << lines[0];
    EXPECT_NE(lines[0].find("] launch args: [--cm]"), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], line)) << lines[1];
    EXPECT_NE(lines[1].find("] registerEventHandler theme theme"), std::string::npos) << lines[1];
  }
}

TEST_F(AppLogTest, AFolderThatCannotBeMadeLeavesStderr) {
  write_file(home_.path() / "blocked", "a file, not a folder");
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  {
    auto log = AppLog::start(home_.path() / "blocked" / "app", err);
    EXPECT_TRUE(log->filePath().empty());
    DebugLog().print("still kept");
  }
  std::string errText = readAll(err);
  std::fclose(err);
  EXPECT_NE(errText.find("] still kept"), std::string::npos) << errText;
}

// The top of the source tree (the account server's script lies at a known place in it).
std::filesystem::path sourceTop() {
  std::filesystem::path p(KORVANE_ACCOUNT_SERVER);
  return p.parent_path().parent_path().parent_path();
}

// Line `n` (from 1) of a file named from the top of the tree.
std::string sourceLine(const std::string& file, int n) {
  std::ifstream in(sourceTop() / file);
  std::string l;
  for (int i = 0; i < n && std::getline(in, l); ++i) {
  }
  return in ? l : std::string();
}

QCoro::Task<> failing() {
  throw std::runtime_error("boom");
  co_return;
}

// Each line names the statement that asked for it, wherever it passed through on its way
// to the log (the console's overloads, the tasks' failure report, the models' helpers):
// the named line of the named file holds the text the line starts with.
TEST(AppLogLines, EachLineNamesTheStatementThatAskedForIt) {
  struct Case {
    const char* name;
    std::function<void(DebugLog&)> run;
    std::string message;      // what the line says
    std::string sourceText;   // what the named source line holds
  };
  const std::vector<Case> cases = {
      {"a text view", [](DebugLog& l) { l.print(std::string_view("console: text view")); }, "console: text view",
       "console: text view"},
      {"a Qt text", [](DebugLog& l) { l.print(QString("console: Qt text")); }, "console: Qt text", "console: Qt text"},
      {"a literal", [](DebugLog& l) { l.print("console: literal"); }, "console: literal", "console: literal"},
      {"a standard text", [](DebugLog& l) { l.print(std::string("console: standard text")); },
       "console: standard text", "console: standard text"},
      {"a failed task", [](DebugLog& l) { detach(failing(), &l, "task of the log test"); },
       "task of the log test: boom", "task of the log test"},
      {"a failed task without a console", [](DebugLog&) { detach(failing(), nullptr, "console-less task"); },
       "console-less task: boom", "console-less task"},
      {"a failure answered without a task",
       [](DebugLog& l) {
         reportFailure(std::make_exception_ptr(std::runtime_error("late")), &l, "answer of the log test");
       },
       "answer of the log test: late", "answer of the log test"},
      {"a peer list that does not read", [](DebugLog& l) { (void)decodePeers("{not json", l); }, "peers(): ",
       "peers(): "},
      {"a cursor's helper with a console",
       [](DebugLog& l) {
         CursorData c("p", "c1", std::nullopt, {}, 0, 0, 16, 16, &l);
         (void)c.limitScale(std::nan(""));
       },
       "Cursor c1: rejected scale", "rejected scale"},
      {"a cursor's helper without one",
       [](DebugLog&) {
         CursorData c("p", "c2", std::nullopt, {}, 0, 0, 16, 16, nullptr);
         (void)c.limitScale(-1);
       },
       "Cursor c2: rejected scale", "rejected scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    klog::ScopedCapture capture;
    DebugLog console;
    c.run(console);
    auto lines = capture.matching(c.message);
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_FALSE(line.file.ends_with("debug_log.cpp")) << line.file;
    EXPECT_FALSE(line.file.ends_with("tasks.cpp")) << line.file;
    EXPECT_FALSE(line.file.ends_with("tasks.hpp")) << line.file;
    const std::string text = sourceLine(line.file, line.line);
    EXPECT_NE(text.find(c.sourceText), std::string::npos) << line.file << ":" << line.line << " holds \"" << text << "\"";
  }
}

}  // namespace
}  // namespace korvane::testing
