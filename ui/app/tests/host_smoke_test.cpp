// The real host executable `korvane` with the stand-in core, under the offscreen platform:
// it starts the connection manager and the main window, and each shows its window (a PNG
// of each is kept beside the test executable in ui2_screenshots/ for review).
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>
#include <support/temp_home.hpp>

#include "bridge_fixture.hpp"

namespace korvane::testing {
namespace {

QString testDir() { return QFileInfo(QFileInfo("/proc/self/exe").symLinkTarget()).absolutePath(); }
QString hostExecutable() { return QDir(testDir()).absoluteFilePath("../standin/host/korvane"); }

struct HostRun {
  int exitCode = -1;
  bool finished = false;
  QString stderrText;
  QImage shot;
};

class HostSmokeTest : public HomeTest {
 protected:
  HostRun runHost(const QStringList& args, const QString& name) {
    app();
    HostRun r;
    QString grab = QString::fromStdString((home_.path() / "grab").string());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KORVANE_HOST_GRAB_DIR", grab);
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
      QDir(testDir()).mkpath("ui2_screenshots");
      QFile::remove(QDir(testDir()).filePath("ui2_screenshots/" + name + ".png"));
      QFile::copy(png, QDir(testDir()).filePath("ui2_screenshots/" + name + ".png"));
    }
    return r;
  }
};

TEST_F(HostSmokeTest, ConnectionManagerWindow) {
  ASSERT_TRUE(QFileInfo(hostExecutable()).isExecutable()) << hostExecutable().toStdString();
  HostRun r = runHost({"--cm"}, "cm");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  ASSERT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
  EXPECT_EQ(r.shot.size(), QSize(300, 490));
  EXPECT_TRUE(r.stderrText.contains("host: grabbed")) << r.stderrText.toStdString();
}

TEST_F(HostSmokeTest, MainWindow) {
  HostRun r = runHost({}, "main");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  ASSERT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
  EXPECT_EQ(r.shot.size(), QSize(800, 600));
  EXPECT_TRUE(r.stderrText.contains("host: grabbed \"Korvane\" 800x600")) << r.stderrText.toStdString();
  // The light theme's page background, and some text drawn on it.
  EXPECT_EQ(r.shot.pixelColor(400, 500).rgba(), 0xFFFFFFFFu);
  bool dark = false;
  for (int y = 0; y < 60 && !dark; ++y)
    for (int x = 0; x < 120 && !dark; ++x) dark = r.shot.pixelColor(x, y).lightness() < 100;
  EXPECT_TRUE(dark) << "no text in the top-left corner";
}

TEST_F(HostSmokeTest, SessionWindowFromTheCommandLine) {
  HostRun r = runHost({"multi_window", "3", R"({"type":1,"id":"123"})"}, "remote");
  ASSERT_TRUE(r.finished) << r.stderrText.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  EXPECT_FALSE(r.shot.isNull()) << r.stderrText.toStdString();
}

TEST_F(HostSmokeTest, ServerModeDoesNothingYet) {
  HostRun r = runHost({"--server"}, "server");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.shot.isNull());
}

}  // namespace
}  // namespace korvane::testing
