// The real host executable `korvane` in its connection-manager form, on an X server of the
// test's own with a window manager (openbox), so that placement, "always on top", minimise
// and hide are those a window system does. The stand-in core plays a remote, a file and a
// terminal client and appends its call journal to a file this test reads; the clicks are
// real X clicks (xdotool). Skipped when Xvfb, openbox, xdotool or the X utilities (xprop,
// xwininfo) are missing.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <support/temp_home.hpp>

#include "bridge_fixture.hpp"
#include "ui_shots.hpp"
#include "x_display.hpp"

namespace korvane::testing {
namespace {

constexpr int kHangMs = 60000;  // only catches a hang

QString hostExecutable() { return QDir(testProgramDir()).absoluteFilePath("../standin/host/korvane"); }

// Polls `done` until it holds; false once the hang limit passed.
bool waitFor(const std::function<bool()>& done, int limitMs = kHangMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QThread::msleep(20);
  }
  return true;
}

// The client area's place and size, and the window manager's frame around it.
struct WindowGeometry {
  int x = -1, y = -1, width = 0, height = 0;
  int left = 0, right = 0, top = 0, bottom = 0;
  int frameRight() const { return x + width + right; }
  int frameTop() const { return y - top; }
  std::string text() const {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" + std::to_string(height) +
           " frame " + std::to_string(left) + "/" + std::to_string(right) + "/" + std::to_string(top) + "/" +
           std::to_string(bottom);
  }
  // At the screen's top right: the frame's top-right corner on the 1600 x 1000 screen's.
  bool atTopRight() const { return width == 300 && height == 490 && frameRight() == 1600 && frameTop() == 0; }
};

// Xvfb with openbox on a display of their own, and the X tools run on it.
class XDisplay {
 public:
  ~XDisplay() {
    for (QProcess* p : {&wm_, &x_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  // Empty when it runs, else why not.
  QString start(const QString& home) {
    x_.setProgram("Xvfb");
    x_.setArguments({"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    x_.start();
    if (!x_.waitForStarted(10000)) return "Xvfb did not start";
    QByteArray number;
    if (!waitFor([&] {
          x_.waitForReadyRead(20);
          number += x_.readAllStandardOutput();
          return number.contains('\n') || x_.state() == QProcess::NotRunning;
        }) ||
        !number.contains('\n'))
      return "Xvfb gave no display: " + QString::fromUtf8(x_.readAllStandardError());
    display_ = ":" + QString::fromLatin1(number.trimmed());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("HOME", home);
    wm_.setProcessEnvironment(env);
    wm_.setProgram("openbox");
    wm_.setArguments({"--sm-disable"});
    // A window manager that ends before it takes the screen (on a loaded machine it can
    // find the new server not yet ready) is started once more; its words say why.
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
      why = startWindowManager();
      if (why.isEmpty() || wm_.state() == QProcess::Running) break;
    }
    return why;
  }

  const QString& display() const { return display_; }

  // Empty once openbox has taken the screen, else why not.
  QString startWindowManager() {
    wm_.start();
    if (!wm_.waitForStarted(10000)) return "openbox did not start";
    // The window manager is there once it names its check window on the root.
    // Without an event loop a process's end shows only through a wait on it.
    const auto ended = [&] { return wm_.state() == QProcess::NotRunning || wm_.waitForFinished(0); };
    const bool took = waitFor(
        [&] { return ended() || run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"); });
    if (!took) return "openbox did not take the screen";
    if (!ended()) return {};
    return QString("openbox ended (exit %1) before it took the screen: %2")
        .arg(wm_.exitCode())
        .arg(QString::fromUtf8(wm_.readAllStandardError()));
  }

  QString run(const QString& program, const QStringList& args) const {
    return runOnDisplay(display_, program, args);
  }

  // The shown top-level window of process `pid`, if there is one.
  std::optional<QString> shownWindowOf(qint64 pid) const {
    const QStringList ids =
        run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts);
    if (ids.isEmpty()) return std::nullopt;
    return ids.front();
  }

  WindowGeometry geometry(const QString& window) const {
    WindowGeometry g;
    const QString text = run("xwininfo", {"-id", window});
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
      const QString key = line.section(':', 0, 0).trimmed();
      const int value = line.section(':', 1).trimmed().toInt();
      if (key == "Absolute upper-left X") g.x = value;
      if (key == "Absolute upper-left Y") g.y = value;
      if (key == "Width") g.width = value;
      if (key == "Height") g.height = value;
    }
    static const QRegularExpression extents(R"(= (\d+), (\d+), (\d+), (\d+))");
    auto m = extents.match(run("xprop", {"-id", window, "_NET_FRAME_EXTENTS"}));
    if (m.hasMatch()) {
      g.left = m.captured(1).toInt();
      g.right = m.captured(2).toInt();
      g.top = m.captured(3).toInt();
      g.bottom = m.captured(4).toInt();
    }
    return g;
  }

  QString netState(const QString& window) const { return run("xprop", {"-id", window, "_NET_WM_STATE"}); }

 private:
  QProcess x_;
  QProcess wm_;
  QString display_;
};

// One call of the stand-in core's journal.
struct Call {
  std::string name;
  json args;
};

std::vector<Call> readJournal(const std::filesystem::path& file) {
  std::vector<Call> calls;
  QFile f(QString::fromStdString(file.string()));
  if (!f.open(QIODevice::ReadOnly)) return calls;
  for (const QByteArray& line : f.readAll().split('\n')) {
    json e = json::parse(line.toStdString(), nullptr, false);
    if (e.is_object() && e.contains("call")) calls.push_back({e["call"].get<std::string>(), e.value("args", json())});
  }
  return calls;
}

json client(int id, const char* peer, const char* name, const char* kind) {
  json c = {{"id", id},           {"authorized", false}, {"is_file_transfer", std::string(kind) == "file"},
            {"is_view_camera", false}, {"is_terminal", std::string(kind) == "terminal"},
            {"port_forward", ""}, {"name", name},        {"avatar", ""},
            {"peer_id", peer}};
  for (const char* flag : {"keyboard", "clipboard", "audio", "file", "restart", "recording", "block_input",
                           "privacy_mode", "disconnected", "from_switch", "in_voice_call", "incoming_voice_call"})
    c[flag] = false;
  return c;
}

class CmWindowOnX : public HomeTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"})
      if (QStandardPaths::findExecutable(tool).isEmpty())
        GTEST_SKIP() << tool << " is not installed (scripts/deps lists it)";
    ASSERT_TRUE(QFileInfo(hostExecutable()).isExecutable()) << hostExecutable().toStdString();
    const QString why = x_.start(path("wm-home"));
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
  }
  void TearDown() override {
    if (host_.state() != QProcess::NotRunning) {
      host_.kill();
      host_.waitForFinished(5000);
    }
    if (spy_.state() != QProcess::NotRunning) {
      spy_.kill();
      spy_.waitForFinished(5000);
    }
  }

  QString path(const char* name) const { return QString::fromStdString((home_.path() / name).string()); }

  // Starts the host with `scenario`; the drive steps locate the widgets the test clicks.
  void startHost(const json& scenario, const json& steps) {
    QDir().mkpath(path("wm-home"));
    write_file(home_.path() / "scenario.json", scenario.dump());
    write_file(home_.path() / "steps.json", steps.dump());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x_.display());
    env.insert("KORVANE_STANDIN_SCENARIO", path("scenario.json"));
    env.insert("KORVANE_STANDIN_JOURNAL_FILE", path("journal.jsonl"));
    env.insert("KORVANE_HOST_DRIVE", path("steps.json"));
    env.insert("KORVANE_HOST_GRAB_DIR", path("grab"));
    host_.setProcessEnvironment(env);
    host_.start(hostExecutable(), {"--cm"});
    ASSERT_TRUE(host_.waitForStarted(10000));
  }

  // The host's stderr so far.
  const QString& stderrText() {
    host_.waitForReadyRead(20);
    err_ += QString::fromUtf8(host_.readAllStandardError());
    return err_;
  }

  // Where the drive located `name` in its window: x, y, width, height.
  std::optional<QRect> located(const QString& name) {
    static const QRegularExpression re(R"(host: located (\S+) at (-?\d+),(-?\d+) (\d+)x(\d+) in its window)");
    auto it = re.globalMatch(stderrText());
    while (it.hasNext()) {
      auto m = it.next();
      if (m.captured(1) == name)
        return QRect(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
    }
    return std::nullopt;
  }

  // A real click at the middle of a located widget of `window`.
  void clickAt(const QString& window, const QRect& r) {
    const QPoint c = r.center();
    x_.run("xdotool", {"mousemove", "--sync", "--window", window, QString::number(c.x()), QString::number(c.y())});
    x_.run("xdotool", {"click", "1"});
  }

  // Every change of the window's states from now on, as xprop reports them.
  void spyOn(const QString& window) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x_.display());
    spy_.setProcessEnvironment(env);
    spy_.start("xprop", {"-spy", "-id", window, "_NET_WM_STATE", "WM_STATE"});
    ASSERT_TRUE(spy_.waitForStarted(10000));
  }
  QString spied() {
    spy_.waitForReadyRead(20);
    spyText_ += QString::fromUtf8(spy_.readAllStandardOutput());
    return spyText_;
  }

  bool hostEnded() { return host_.state() == QProcess::NotRunning || host_.waitForFinished(20); }

  XDisplay x_;
  QProcess host_;
  QProcess spy_;
  QString err_;
  QString spyText_;
};

// A remote, a file and a terminal client wait; the window shows at the screen's top right,
// on top. Accept admits the remote (journalled) and minimises the window at once; the
// other two leave, then the core loses the remote: the window hides and, on the 13th empty
// status tick, closes, which ends the host.
TEST_F(CmWindowOnX, AcceptMinimisesTheLastClientGoingHidesAndTheEmptyWindowEndsTheHost) {
  json scenario = {{"cm",
                    {{"clients", json::array({client(2, "222333444", "Fay", "file"),
                                              client(3, "333444555", "Tom", "terminal"),
                                              client(1, "111222333", "Rey", "remote")})},
                     {"after_login", json::array({
                                         {{"at_ms", 300}, {"on_client_remove", {{"id", 2}, {"close", true}}}},
                                         {{"at_ms", 400}, {"on_client_remove", {{"id", 3}, {"close", true}}}},
                                         {{"at_ms", 1500}, {"drop_client", 1}},
                                     })}}}};
  startHost(scenario, json::array({{{"step", "wait_widget"}, {"name", "button:Accept"}},
                                   {{"step", "grab"}, {"file", "cm-three-waiting.png"}},
                                   {{"step", "locate"}, {"name", "button:Accept"}}}));
  std::optional<QString> window;
  ASSERT_TRUE(waitFor([&] { return (window = x_.shownWindowOf(host_.processId())).has_value() || hostEnded(); }))
      << stderrText().toStdString();
  ASSERT_TRUE(window) << stderrText().toStdString();
  // 300 x 490 in the top-right corner of the 1600 x 1000 screen, frame included, kept above
  // the others.
  WindowGeometry g;
  ASSERT_TRUE(waitFor([&] {
    g = x_.geometry(*window);
    return g.atTopRight();
  })) << g.text();
  EXPECT_TRUE(x_.netState(*window).contains("_NET_WM_STATE_ABOVE")) << x_.netState(*window).toStdString();
  EXPECT_FALSE(x_.netState(*window).contains("_NET_WM_STATE_HIDDEN"));
  // The remote client, added last, is the one shown.
  EXPECT_TRUE(x_.run("xdotool", {"getwindowname", *window}).contains("111222333"))
      << x_.run("xdotool", {"getwindowname", *window}).toStdString();

  std::optional<QRect> accept;
  ASSERT_TRUE(waitFor([&] { return (accept = located("button:Accept")).has_value() || hostEnded(); }))
      << stderrText().toStdString();
  ASSERT_TRUE(accept) << stderrText().toStdString();
  spyOn(*window);
  clickAt(*window, *accept);

  const std::filesystem::path journal = home_.path() / "journal.jsonl";
  auto admitted = [&] {
    for (const Call& c : readJournal(journal))
      if (c.name == "cm_login_res" && c.args == json({{"connId", 1}, {"res", true}})) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(admitted)) << stderrText().toStdString();
  ASSERT_TRUE(waitFor([&] { return spied().contains("_NET_WM_STATE_HIDDEN"); }))
      << spied().toStdString() << "\n" << stderrText().toStdString();

  // The last client gone: hidden (unmapped), then closed, which ends the host.
  ASSERT_TRUE(waitFor([&] { return !x_.shownWindowOf(host_.processId()) || hostEnded(); }));
  ASSERT_TRUE(waitFor([&] { return hostEnded(); })) << stderrText().toStdString();
  EXPECT_EQ(host_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host_.exitCode(), 0) << stderrText().toStdString();
  EXPECT_TRUE(stderrText().contains("host: terminate")) << stderrText().toStdString();

  // The empty list was read, then the window waited 13 empty ticks before it closed.
  std::vector<Call> calls = readJournal(journal);
  std::size_t lastRead = 0;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name == "cm_get_clients_state") lastRead = i;
  int emptyTicks = 0;
  for (std::size_t i = lastRead; i < calls.size(); ++i)
    if (calls[i].name == "cm_check_clients_length" && calls[i].args.value("length", -1) == 0) ++emptyTicks;
  EXPECT_GE(emptyTicks, 13);
  EXPECT_LE(emptyTicks, 14);
  int closes = 0;
  for (const Call& c : calls) closes += c.name == "cm_close_connection";
  EXPECT_EQ(closes, 0) << "nobody was left to disconnect";
  QFile::copy(path("grab") + "/cm-three-waiting.png", QDir(uiShotsDir()).filePath("host-x-cm-three-waiting.png"));
}

// Closed by the window manager (its Alt+F4): every connection ends, then the host.
TEST_F(CmWindowOnX, TheWindowManagersCloseEndsTheConnectionsAndTheHost) {
  json scenario = {{"cm", {{"clients", json::array({client(1, "111222333", "Rey", "remote")})}}}};
  startHost(scenario, json::array({{{"step", "wait_widget"}, {"name", "button:Accept"}}}));
  std::optional<QString> window;
  ASSERT_TRUE(waitFor([&] { return (window = x_.shownWindowOf(host_.processId())).has_value() || hostEnded(); }));
  ASSERT_TRUE(window) << stderrText().toStdString();
  WindowGeometry g;
  ASSERT_TRUE(waitFor([&] {
    g = x_.geometry(*window);
    return g.atTopRight();
  })) << g.text();
  ASSERT_TRUE(waitFor([&] { return stderrText().contains("host: step 0 done"); })) << stderrText().toStdString();
  x_.run("xdotool", {"windowactivate", "--sync", *window});
  x_.run("xdotool", {"key", "alt+F4"});
  ASSERT_TRUE(waitFor([&] { return hostEnded(); })) << stderrText().toStdString();
  EXPECT_EQ(host_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host_.exitCode(), 0) << stderrText().toStdString();
  EXPECT_TRUE(stderrText().contains("host: terminate")) << stderrText().toStdString();
  std::vector<Call> calls = readJournal(home_.path() / "journal.jsonl");
  int closes = 0;
  for (const Call& c : calls) closes += c.name == "cm_close_connection" && c.args.value("connId", -1) == 1;
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace korvane::testing
