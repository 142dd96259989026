// The first remote-desktop session end to end, through `scripts/run` on an X server of the
// test's own: the host signs in with the demo account, types the stand-in peer's ID on the
// connection page and presses Enter; the session window shows "Connecting..." for as long
// as the peer holds its answer back, then the peer's frames with the toolbar. Real pointer
// moves, clicks and keys (xdotool) reach the peer's input, and the frames that follow show
// the peer's pointer square where the pointer is (read back from the X server's picture of
// the window); closing the tab closes the session. The stand-in core appends its call
// journal to a file this test reads. Skipped when Xvfb, xdotool or ImageMagick's `import`
// is missing.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <support/temp_home.hpp>

#include "ui_shots.hpp"
#include "x_display.hpp"

namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr int kHangMs = 120000;  // only catches a hang
constexpr const char* kPeer = "123456789";  // the demo account's synthetic peer
// The session window's title names the peer, spaced or not, or its alias, before the kind.
constexpr const char* kSessionTitle = "123.?456.?789|Remote Desktop";
// The peer's one display; the session window is larger, so the picture is shown at scale 1.
constexpr int kPeerWidth = 640, kPeerHeight = 360;

// The source folder: the account server's script lies three levels below it.
QString sourceDir() { return QDir(QFileInfo(KORVANE_ACCOUNT_SERVER).absolutePath() + "/../..").absolutePath(); }
// The build folder (the test program is in its ui/).
QString buildDir() { return QDir(testProgramDir() + "/..").absolutePath(); }

bool waitFor(const std::function<bool()>& done, int limitMs = kHangMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QThread::msleep(25);
  }
  return true;
}

// A process in a session of its own, so that it and everything it starts end together.
void ownSession(QProcess& p) {
  p.setChildProcessModifier([] { ::setsid(); });
}
void endGroup(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  const pid_t group = static_cast<pid_t>(p.processId());
  ::kill(-group, SIGTERM);
  if (!p.waitForFinished(15000)) {
    ::kill(-group, SIGKILL);
    p.waitForFinished(5000);
  }
}

// One call of the stand-in core's journal.
struct Call {
  std::string name;
  json args;
};

std::vector<Call> readJournal(const QString& file) {
  std::vector<Call> calls;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return calls;
  for (const QByteArray& line : f.readAll().split('\n')) {
    json e = json::parse(line.toStdString(), nullptr, false);
    if (e.is_object() && e.contains("call")) calls.push_back({e["call"].get<std::string>(), e.value("args", json())});
  }
  return calls;
}

// The mouse message of a "session_send_mouse" call (its values are texts).
json mouseMessage(const Call& c) {
  if (c.name != "session_send_mouse" || !c.args.contains("msg") || !c.args["msg"].is_string()) return json();
  return json::parse(c.args["msg"].get<std::string>(), nullptr, false);
}

int number(const json& m, const char* key) {
  return m.contains(key) && m[key].is_string() ? std::stoi(m[key].get<std::string>()) : -1;
}

class RemoteDesktopOnX : public HomeTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "xwininfo"})
      if (QStandardPaths::findExecutable(tool).isEmpty())
        GTEST_SKIP() << tool << " is not installed (scripts/deps lists it)";
    for (const char* built : {"standin/host/korvane", "service/service"})
      ASSERT_TRUE(QFileInfo(buildDir() + "/" + built).isExecutable()) << built << " is not built";
    x_.setProgram("Xvfb");
    x_.setArguments({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    ownSession(x_);
    x_.start();
    ASSERT_TRUE(x_.waitForStarted(10000));
    QByteArray number;
    ASSERT_TRUE(waitFor([&] {
      x_.waitForReadyRead(20);
      number += x_.readAllStandardOutput();
      return number.contains('\n') || x_.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(number.contains('\n')) << x_.readAllStandardError().toStdString();
    display_ = ":" + QString::fromLatin1(number.trimmed());
  }
  void TearDown() override {
    endGroup(run_);
    endGroup(x_);
  }

  QString path(const QString& name) const { return QString::fromStdString((home_.path() / name.toStdString()).string()); }

  QString x(const QString& program, const QStringList& args) const {
    return runOnDisplay(display_, program, args);
  }

  // scripts/run as a newcomer starts it, with the prebuilt tree, the host driving the
  // windows through `steps`.
  void startRun(const json& scenario, const json& steps) {
    write_file(home_.path() / "scenario.json", scenario.dump());
    write_file(home_.path() / "steps.json", steps.dump());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("KORVANE_BUILD_DIR", buildDir());
    env.insert("KORVANE_RUN_PREBUILT", "1");
    env.insert("KORVANE_SANDBOX", path("sandbox"));
    env.insert("KORVANE_STANDIN_SCENARIO", path("scenario.json"));
    env.insert("KORVANE_STANDIN_JOURNAL_FILE", path("journal.jsonl"));
    env.insert("KORVANE_HOST_DRIVE", path("steps.json"));
    env.insert("KORVANE_HOST_GRAB_DIR", path("grab"));
    run_.setProcessEnvironment(env);
    run_.setProcessChannelMode(QProcess::MergedChannels);
    ownSession(run_);
    run_.start(sourceDir() + "/scripts/run", {});
    ASSERT_TRUE(run_.waitForStarted(10000));
  }

  const QString& output() {
    run_.waitForReadyRead(20);
    out_ += QString::fromUtf8(run_.readAllStandardOutput());
    return out_;
  }
  bool runEnded() { return run_.state() == QProcess::NotRunning; }
  bool stepDone(int n) { return output().contains(QString("host: step %1 done").arg(n)); }

  std::optional<QRect> located(const QString& name) {
    static const QRegularExpression re(R"(host: located (\S+) at (-?\d+),(-?\d+) (\d+)x(\d+) in its window)");
    auto it = re.globalMatch(output());
    while (it.hasNext()) {
      auto m = it.next();
      if (m.captured(1) == name)
        return QRect(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
    }
    return std::nullopt;
  }

  // The shown window whose title matches `title` (a regular expression).
  std::optional<QString> windowNamed(const QString& title) {
    const QStringList ids = x("xdotool", {"search", "--onlyvisible", "--name", title}).split('\n', Qt::SkipEmptyParts);
    if (ids.isEmpty()) return std::nullopt;
    return ids.back();
  }

  // The X server's picture of the window, as it shows on the screen.
  QImage picture(const QString& window, const QString& file) {
    const QString target = path(file);
    QFile::remove(target);
    x("import", {"-window", window, "png:" + target});
    return QImage(target);
  }

  std::vector<Call> calls() { return readJournal(path("journal.jsonl")); }

  QProcess x_;
  QProcess run_;
  QString display_;
  QString out_;
};

// Sign-in and the connection page, as a newcomer does it.
json signInAndConnect() {
  return json::array({
      {{"step", "wait_widget"}, {"name", "AccountLink"}},
      {{"step", "click"}, {"name", "AccountLink"}},
      {{"step", "wait_widget"}, {"name", "LoginButton"}},
      {{"step", "type"}, {"name", "UserName"}, {"text", "demo"}, {"replace", true}},
      {{"step", "type"}, {"name", "Password"}, {"text_file", "PASSWORD"}, {"replace", true}},
      {{"step", "click"}, {"name", "LoginButton"}},
      {{"step", "wait_size"}, {"width", 1000}, {"height", 640}},
      {{"step", "wait_widget"}, {"name", "RemoteIdField"}},
      {{"step", "type"}, {"name", "RemoteIdField"}, {"text", kPeer}},
      {{"step", "key"}, {"name", "RemoteIdField"}, {"key", "Return"}},
      {{"step", "wait_windows"}, {"count", 2}},
  });
}

TEST_F(RemoteDesktopOnX, SignedInConnectShowsFramesTakesInputAndClosesTheSession) {
  const QString gate = path("peer-answers");
  // The stand-in core grabs no keyboard of its own: keys come through the window's events.
  json scenario = {
      {"ui", {{"onlines", {kPeer}}}},
      {"system", {{"input_source", "Input source 2"}}},
      {"session",
       {{"displays", {{{"width", kPeerWidth}, {"height", kPeerHeight}}}},
        {"fps", 30},
        {"connect_file", gate.toStdString()},
        {"startup",
         {{{"name", "permission"}, {"keyboard", "true"}, {"clipboard", "true"}, {"audio", "true"}, {"file", "true"},
           {"restart", "true"}, {"recording", "true"}, {"block_input", "true"}},
          {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}}}};
  json steps = signInAndConnect();
  for (auto& s : steps)
    if (s.contains("text_file")) s["text_file"] = path("sandbox/account-server/demo-password").toStdString();
  const int connecting = static_cast<int>(steps.size());
  steps.push_back({{"step", "wait_text"}, {"text", "Connecting..."}});
  steps.push_back({{"step", "grab"}, {"file", "connecting.png"}, {"window", "last"}});
  steps.push_back({{"step", "wait_widget"}, {"name", "RemoteToolbar"}});
  const int connected = static_cast<int>(steps.size());
  steps.push_back({{"step", "grab"}, {"file", "connected.png"}, {"window", "last"}});
  steps.push_back({{"step", "locate"}, {"name", QString("Tab:%1").arg(kPeer).toStdString()}});
  steps.push_back({{"step", "locate"}, {"name", "RemoteToolbar"}});
  steps.push_back({{"step", "locate"}, {"name", "RemoteImage"}});
  startRun(scenario, steps);

  // "Connecting..." is up while the peer holds its answer; then the peer answers.
  ASSERT_TRUE(waitFor([&] { return stepDone(connecting + 1) || runEnded(); })) << output().toStdString();
  ASSERT_TRUE(stepDone(connecting + 1)) << output().toStdString();
  write_file(gate.toStdString(), "");
  ASSERT_TRUE(waitFor([&] { return stepDone(connected) || runEnded(); })) << output().toStdString();
  ASSERT_TRUE(stepDone(connected)) << output().toStdString();
  std::optional<QRect> tab, toolbar, image;
  ASSERT_TRUE(waitFor([&] {
    tab = located(QString("Tab:%1").arg(kPeer));
    toolbar = located("RemoteToolbar");
    image = located("RemoteImage");
    return (tab && toolbar && image) || runEnded();
  })) << output().toStdString();
  ASSERT_TRUE(tab && toolbar && image) << output().toStdString();

  std::optional<QString> window;
  ASSERT_TRUE(waitFor([&] { return (window = windowNamed(kSessionTitle)).has_value() || runEnded(); }));
  ASSERT_TRUE(window) << x("xdotool", {"search", "--onlyvisible", "--name", "."}).toStdString();
  x("xdotool", {"windowfocus", "--sync", *window});

  std::string session;
  for (const Call& c : calls())
    if (c.name == "session_start" || c.name == "session_start_with_displays")
      session = c.args.value("sessionId", "");
  ASSERT_FALSE(session.empty()) << "the page started no session";

  // Pointer moves: the peer hears them at its coordinates, and a later frame draws its
  // 5 x 5 white square right under the pointer, inside the peer's gradient (blue = x,
  // green = y of the peer's coordinates), so the picture is placed where the pointer is.
  QImage shot = picture(*window, "window.png");
  ASSERT_FALSE(shot.isNull());
  const QPoint middle = image->center();
  const std::vector<QPoint> places = {middle, middle + QPoint(-150, -60), middle + QPoint(120, 90)};
  std::size_t seen = calls().size();
  int n = 0;
  for (const QPoint& at : places) {
    SCOPED_TRACE("pointer at " + std::to_string(at.x()) + "," + std::to_string(at.y()));
    x("xdotool", {"mousemove", "--sync", "--window", *window, QString::number(at.x()), QString::number(at.y())});
    json move;
    ASSERT_TRUE(waitFor([&] {
      auto all = calls();
      for (std::size_t i = seen; i < all.size(); ++i) {
        json m = mouseMessage(all[i]);
        const std::string type = m.is_object() ? m.value("type", "") : "?";
        if (m.contains("x") && m.contains("y") && (type.empty() || type == "move")) move = m;
      }
      return move.is_object();
    })) << "no move reached the peer; its mouse calls: " << [&] {
      std::string out;
      for (const Call& c : calls())
        if (c.name == "session_send_mouse" || c.name == "session_enter_or_leave") out += c.args.dump() + "\n";
      return out;
    }();
    seen = calls().size();
    const int rx = number(move, "x"), ry = number(move, "y");
    ASSERT_GE(rx, 4);
    ASSERT_GE(ry, 0);
    ASSERT_LT(rx, kPeerWidth - 4);
    ASSERT_LT(ry, kPeerHeight);
    bool drawn = false;
    QImage seenShot;
    ASSERT_TRUE(waitFor([&] {
      seenShot = picture(*window, "window.png");
      if (seenShot.isNull()) return false;
      const QRgb under = seenShot.pixel(at), beside = seenShot.pixel(at + QPoint(4, 0));
      const QRgb corner = seenShot.pixel(at + QPoint(2, 2));
      drawn = under == qRgb(255, 255, 255) && corner == qRgb(255, 255, 255) && qBlue(beside) == ((rx + 4) & 255) &&
              qGreen(beside) == (ry & 255);
      return drawn;
    })) << "the pointer square is not under the pointer; peer point " << rx << "," << ry;
    seenShot.save(QDir(uiShotsDir()).filePath(QString("remote-e2e-pointer-%1.png").arg(++n)));
  }

  // A click: the left button goes down and up where the pointer is.
  x("xdotool", {"click", "1"});
  json down, up;
  ASSERT_TRUE(waitFor([&] {
    auto all = calls();
    for (std::size_t i = seen; i < all.size(); ++i) {
      json m = mouseMessage(all[i]);
      if (!m.is_object()) continue;
      if (m.value("type", "") == "down") down = m;
      if (m.value("type", "") == "up") up = m;
    }
    return down.is_object() && up.is_object();
  })) << "the click did not reach the peer";
  EXPECT_EQ(down.value("buttons", ""), "left");
  EXPECT_EQ(up.value("buttons", ""), "left");
  seen = calls().size();

  // Keys: each reaches the peer as a key call of the session.
  x("xdotool", {"windowfocus", "--sync", *window});
  x("xdotool", {"key", "a"});
  x("xdotool", {"key", "Return"});
  std::vector<Call> keys;
  ASSERT_TRUE(waitFor([&] {
    keys.clear();
    auto all = calls();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].name == "session_input_key" || all[i].name == "session_handle_vantile_key_event" ||
          all[i].name == "session_handle_vantile_raw_key_event")
        keys.push_back(all[i]);
    return keys.size() >= 4;  // down and up of both
  })) << "keys did not reach the peer: " << keys.size();
  for (const Call& k : keys) EXPECT_EQ(k.args.value("sessionId", ""), session) << k.name;

  // Closing the tab (its close button, a real click) closes the session, once.
  const QPoint close(tab->right() - 12, tab->center().y());
  x("xdotool", {"mousemove", "--sync", "--window", *window, QString::number(close.x()), QString::number(close.y())});
  x("xdotool", {"click", "1"});
  ASSERT_TRUE(waitFor([&] {
    for (const Call& c : calls())
      if (c.name == "session_close" && c.args.value("sessionId", "") == session) return true;
    return runEnded();
  })) << output().toStdString();
  int closes = 0;
  for (const Call& c : calls()) closes += c.name == "session_close" && c.args.value("sessionId", "") == session;
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(waitFor([&] { return !windowNamed(kSessionTitle) || runEnded(); })) << "the session window stayed";

  for (const char* grabbed : {"connecting.png", "connected.png"}) {
    const QString from = path("grab/") + grabbed;
    EXPECT_TRUE(QFileInfo(from).size() > 0) << grabbed;
    const QString to = QDir(uiShotsDir()).filePath(QString("remote-e2e-") + grabbed);
    QFile::remove(to);
    QFile::copy(from, to);
  }
}

}  // namespace
}  // namespace korvane::testing
