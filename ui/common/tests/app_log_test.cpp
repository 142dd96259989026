// The App process's log: debug-console and bridge lines reach stderr and the log file in
// the daemon's line form.
#include <gtest/gtest.h>
#include <log/log.hpp>
#include <support/temp_home.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/app_log.hpp"
#include "common/debug_log.hpp"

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

}  // namespace
}  // namespace korvane::testing
