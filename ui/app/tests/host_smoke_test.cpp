// The real host executable `korvane` with the stand-in core, under the offscreen platform:
// it starts the connection manager and the main window, and each shows its window (a PNG
// of each is kept in the build folder's ui-shots/ for review); arguments that open no
// window end it with an error; the App's log reaches stderr and its file.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <cstdlib>

#include <gtest/gtest.h>
#include <support/temp_home.hpp>

#include "bridge_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

QString hostExecutable() { return QDir(testProgramDir()).absoluteFilePath("../standin/host/korvane"); }

struct HostRun {
  int exitCode = -1;
  bool finished = false;
  QString stderrText;
  QImage shot;
};

class HostSmokeTest : public HomeTest {
 protected:
  // `scenario`: what the stand-in core plays (none when null); `grabs`: the host grabs the
  // shown windows and exits, else it runs until the App ends it.
  HostRun runHost(const QStringList& args, const QString& name, const json& scenario = nullptr, bool grabs = true) {
    app();
    HostRun r;
    QString grab = QString::fromStdString((home_.path() / "grab").string());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (grabs) env.insert("KORVANE_HOST_GRAB_DIR", grab);
    if (!scenario.is_null()) {
      std::filesystem::path file = home_.path() / "scenario.json";
      write_file(file, scenario.dump());
      env.insert("KORVANE_STANDIN_SCENARIO", QString::fromStdString(file.string()));
    }
    p.setProcessEnvironment(env);
    p.start(hostExecutable(), args);
    r.finished = p.waitForStarted(10000) && p.waitForFinished(60000);
    if (!r.finished) {
      p.kill();
      p.waitForFinished(5000);
    }
    r.exitCode = p.exitCode();
    r.stderrText = QString::fromUtf8(p.readAllStandardError());
    QString png = QDir(grab).filePath("window-0.png");
    r.shot.load(png);
    if (!r.shot.isNull()) {
      QDir().mkpath(uiShotsDir());
      QString kept = QDir(uiShotsDir()).filePath("host-" + name + ".png");
      QFile::remove(kept);
      QFile::copy(png, kept);
    }
    return r;
  }
};

// One client waiting for its answer, as the core of the controlled side lists it.
json waitingClient() {
  json c = {{"id", 7}, {"authorized", false}, {"is_file_transfer", false}, {"is_view_camera", false},
            {"is_terminal", false}, {"port_forward", ""}, {"name", "Peer"}, {"avatar", ""}, {"peer_id", "123456789"}};
  for (const char* flag : {"keyboard", "clipboard", "audio", "file", "restart", "recording", "block_input",
                           "privacy_mode", "disconnected", "from_switch", "in_voice_call", "incoming_voice_call"})
    c[flag] = false;
  return c;
}

// With a client connected the connection manager shows itself at 300 x 490.
TEST_F(HostSmokeTest, ConnectionManagerWindow) {
  ASSERT_TRUE(QFileInfo(hostExecutable()).isExecutable()) << hostExecutable().toStdString();
  HostRun r = runHost({"--cm"}, "cm", {{"cm", {{"clients", json::array({waitingClient()})}}}});
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  ASSERT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
  EXPECT_EQ(r.shot.size(), QSize(300, 490));
  EXPECT_TRUE(r.stderrText.contains("host: grabbed")) << r.stderrText.toStdString();
}

// Without clients the connection manager hides at once and, on its 13th empty status tick,
// closes, which ends the host.
TEST_F(HostSmokeTest, ConnectionManagerWithoutClientsEndsTheHost) {
  HostRun r = runHost({"--cm"}, "cm-empty", json::object(), false);
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  EXPECT_TRUE(r.stderrText.contains("host: terminate")) << r.stderrText.toStdString();
}

TEST_F(HostSmokeTest, MainWindow) {
  HostRun r = runHost({}, "main");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  ASSERT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
  // A guest's home page keeps the main window at its compact width.
  EXPECT_EQ(r.shot.width(), 282);
  EXPECT_GT(r.shot.height(), 100);
  const QString grabbed = QString("host: grabbed \"Korvane\" %1x%2").arg(r.shot.width()).arg(r.shot.height());
  EXPECT_TRUE(r.stderrText.contains(grabbed)) << r.stderrText.toStdString();
  // The light theme's page, and some text drawn on it.
  EXPECT_GT(r.shot.pixelColor(r.shot.width() / 2, r.shot.height() - 3).lightness(), 200);
  bool dark = false;
  for (int y = 0; y < 80 && !dark; ++y)
    for (int x = 0; x < r.shot.width() && !dark; ++x) dark = r.shot.pixelColor(x, y).lightness() < 100;
  EXPECT_TRUE(dark) << "no text at the top";
}

TEST_F(HostSmokeTest, SessionWindowFromTheCommandLine) {
  HostRun r = runHost({"multi_window", "3", R"({"type":1,"id":"123"})"}, "remote");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  EXPECT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
}

struct UnusableCase {
  const char* label;
  QStringList args;
  const char* reason;
};

class UnusableArguments : public HostSmokeTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableArguments, AreLoggedAndEndTheHostWithAnError) {
  const auto& c = GetParam();
  HostRun r = runHost(c.args, "unusable");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 2) << r.stderrText.toStdString();
  EXPECT_TRUE(r.shot.isNull());
  EXPECT_TRUE(r.stderrText.contains(c.reason)) << r.stderrText.toStdString();
  EXPECT_TRUE(r.stderrText.contains("korvane: these arguments open no window")) << r.stderrText.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UnusableArguments,
    ::testing::Values(UnusableCase{"id_not_decimal", {"multi_window", "abc"}, "not a decimal integer"},
                      UnusableCase{"no_kind", {"multi_window", "3", "{}"}, "no session window kind"},
                      UnusableCase{"not_an_object", {"multi_window", "3", "[]"}, "not a JSON object"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(HostSmokeTest, TheAppLogsToStderrAndToItsFileBesideTheDaemons) {
  HostRun r = runHost({"--cm"}, "cm-log", {{"cm", {{"clients", json::array({waitingClient()})}}}});
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  // The debug console's and the bridge's lines, in the daemon's line form.
  EXPECT_TRUE(r.stderrText.contains("] launch args: [--cm]")) << r.stderrText.toStdString();
  EXPECT_TRUE(r.stderrText.contains("] --cm started")) << r.stderrText.toStdString();
  EXPECT_TRUE(r.stderrText.contains("] _appType:cm,")) << r.stderrText.toStdString();
  std::filesystem::path file = std::filesystem::path(std::getenv("HOME")) / "Library/Logs/Korvane/app/korvane_rCURRENT.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text = read_file(file);
  for (const char* line : {"] launch args: [--cm]", "] --cm started", "] _appType:cm,"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(HostSmokeTest, ServerModeDoesNothingYet) {
  HostRun r = runHost({"--server"}, "server");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.shot.isNull());
}

}  // namespace
}  // namespace korvane::testing
