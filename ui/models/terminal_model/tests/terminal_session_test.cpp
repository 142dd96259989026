// A terminal model on the stand-in core's pty running bash: the prompt, a command's
// output, a resize seen by `stty size`, a shell kept for the peer whose replayed output
// asks for the cursor position without an answer going back, the exit code, and real
// programs that read the mouse reports.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "bridge_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_copy_shortcut/terminal_copy_shortcut.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "models/terminal_mouse_handler/terminal_mouse_handler.hpp"

namespace korvane::testing {
namespace {

class TerminalSessionTest : public BridgeTest {
 protected:
  // A terminal session of the peer on the core, its "terminal_response" events handed to
  // the models registered under their terminal ids.
  struct Session {
    std::unique_ptr<FFI> ffi;
    std::map<int32_t, std::unique_ptr<TerminalModel>> models;
    std::vector<json> events;
  };
  std::unique_ptr<Session> startSession(PlatformFFI& core) {
    auto s = std::make_unique<Session>();
    QUuid id = QUuid::createUuid();
    EXPECT_EQ(core.ffiBind().sessionAddSync(id, "peer", false, false, false, false, true, "", false, "", false,
                                            std::nullopt),
              "");
    s->ffi = std::make_unique<FFI>(core, id, "peer");
    Session* raw = s.get();
    s->ffi->setDispatcher([raw](const json& e) -> QCoro::Task<> {
      if (e.value("name", "") == "terminal_response") {
        raw->events.push_back(e);
        auto it = raw->models.find(TerminalModel::getTerminalIdFromEvt(e));
        if (it != raw->models.end()) it->second->handleTerminalResponse(e);
      }
      co_return;
    });
    s->ffi->start();
    return s;
  }
  TerminalModel& addModel(PlatformFFI& core, Session& s, int32_t id,
                          const std::function<void(TerminalModelEnv&)>& adjust = {}) {
    TerminalModelEnv env;
    env.calls = TerminalCalls::of(core.ffiBind());
    env.log = &log_;
    Session* raw = &s;
    env.isRegistered = [raw](int32_t i) { return raw->models.count(i) != 0; };
    env.callOwnWindow = [this](const std::string& m, const std::string& a) { windowCalls_.push_back({m, a}); };
    if (adjust) adjust(env);
    auto m = std::make_unique<TerminalModel>(*s.ffi, id, std::move(env));
    TerminalModel& ref = *m;
    s.models[id] = std::move(m);
    // The view lays out its grid.
    ref.terminal().resize(100, 30, 8, 16);
    EXPECT_TRUE(pumpUntil([&] { return ref.isViewReady(); }));
    return ref;
  }
  static bool opened(TerminalModel& m) {
    detach(m.openTerminal());
    return pumpUntil([&] { return m.isOpened(); }, 15000);
  }
  static bool shows(TerminalModel& m, const QString& line) {
    return pumpUntil([&] { return m.terminal().lines().contains(line); }, 15000);
  }
  static bool showsPrompt(TerminalModel& m) {
    static const QRegularExpression prompt("[$#]$");
    return pumpUntil([&] {
      const QStringList lines = m.terminal().lines();
      for (const QString& l : lines)
        if (l.contains(prompt)) return true;
      return false;
    }, 15000);
  }
  // A file in the test's home of `n` numbered lines, "1 abcdefghij" and on.
  QString numbersFile(int n) {
    const QString file = QDir(QString::fromStdString(home_.path().string())).filePath("numbers.txt");
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    for (int i = 1; i <= n; ++i) f.write(QByteArray::number(i) + " abcdefghij\n");
    return file;
  }
  // The shell waits at its prompt on the last line written (vim drops what comes earlier).
  static bool promptIsLast(TerminalModel& m) {
    QStringList lines = m.terminal().lines();
    while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.removeLast();
    static const QRegularExpression prompt("[$#] ?$");
    return !lines.isEmpty() && lines.back().contains(prompt) && !lines.back().contains("vim ");
  }
  // Inputs the core received for a session.
  static std::vector<std::string> inputsOf(const QUuid& session) {
    std::vector<std::string> out;
    for (auto& e : standin::journal())
      if (e["call"] == "session_send_terminal_input" &&
          e["args"]["sessionId"] == session.toString(QUuid::WithoutBraces).toStdString())
        out.push_back(e["args"]["data"].get<std::string>());
    return out;
  }
  DebugLog log_;
  std::vector<std::pair<std::string, std::string>> windowCalls_;
};

TEST_F(TerminalSessionTest, BashOnThePtyAnswersThroughTheModel) {
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":5})"}));
  auto first = startSession(core);
  TerminalModel& m = addModel(core, *first, 1);
  ASSERT_TRUE(opened(m));
  ASSERT_TRUE(showsPrompt(m)) << m.terminal().lines().join("\n").toStdString();

  m.terminal().textInput("echo 'h''i'\r");
  ASSERT_TRUE(shows(m, "hi")) << m.terminal().lines().join("\n").toStdString();
  m.terminal().resize(120, 40, 8, 16);
  m.terminal().textInput("stty size\r");
  ASSERT_TRUE(shows(m, "40 120")) << m.terminal().lines().join("\n").toStdString();

  // Shells kept for the peer: the next session gets terminal 1 back with its output.
  TerminalModel& second = addModel(core, *first, 2);
  ASSERT_TRUE(opened(second));
  await(core.ffiBind().sessionToggleOption(first->ffi->sessionId(), "terminal-persistent"));
  QDir home(QString::fromStdString(home_.path().string()));
  QString go = home.filePath("go"), done = home.filePath("printed");
  // The shell prints once the session has closed: the test makes "go" then.
  m.terminal().textInput("while [ ! -e '" + go + "' ]; do sleep 0.05; done; printf 'RE''PLAY\\033[6n\\n'; touch '" +
                         done + "'\r");
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().lines().join("").contains("touch"); }));
  auto outputBytes = [] { return standin::counter(standin::counters(), "terminal_output_bytes"); };
  for (auto& [id, model] : first->models) model->dispose();
  QCoro::waitFor(first->ffi->close());
  const int64_t atClose = outputBytes();
  QFile(go).open(QIODevice::WriteOnly);
  // The printf's bytes have reached the kept shell's pending output.
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(done) && outputBytes() >= atClose + 11; }, 15000));

  auto next = startSession(core);
  TerminalModel& back = addModel(core, *next, 1);
  DebugLog::Capture cap(log_);
  ASSERT_TRUE(opened(back));
  EXPECT_TRUE(cap.contains("message=Reconnected to existing terminal with pending output"));
  ASSERT_TRUE(shows(back, "REPLAY"))
      << back.terminal().lines().join("\n").toStdString();
  ASSERT_EQ(windowCalls_.size(), 1u);
  EXPECT_EQ(windowCalls_[0].first, "restore_terminal_sessions");
  EXPECT_EQ(json::parse(windowCalls_[0].second), json::parse(R"({"peer_id":"peer","persistent_sessions":[2]})"));
  // The replayed cursor-position query got no answer; typed input still goes through.
  back.terminal().textInput("echo 'a''gain'\r");
  ASSERT_TRUE(shows(back, "again"));
  for (const std::string& in : inputsOf(next->ffi->sessionId())) EXPECT_EQ(in.find("\x1b["), std::string::npos) << in;

  int closed = 0;
  back.onTerminalClosed = [&] { ++closed; };
  back.terminal().textInput("exit 3\r");
  ASSERT_TRUE(pumpUntil([&] { return closed == 1; }, 15000));
  EXPECT_TRUE(back.terminal().lines().contains("Terminal closed with exit code: 3"));
  EXPECT_FALSE(back.isOpened());
  for (auto& [id, model] : next->models) model->dispose();
  QCoro::waitFor(next->ffi->close());
}

// Keys with Control, Alt and Shift reach the pty unchanged (od -c shows the bytes), and a
// paste is bracketed exactly while readline asked for it: a pasted two-line command is
// not run.
TEST_F(TerminalSessionTest, KeysReachThePtyUnchangedAndPastesAreBracketedForReadline) {
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":5})"}));
  auto session = startSession(core);
  TerminalModel& m = addModel(core, *session, 1);
  ASSERT_TRUE(opened(m));
  ASSERT_TRUE(showsPrompt(m)) << m.terminal().lines().join("\n").toStdString();
  m.terminal().textInput("bind 'set enable-bracketed-paste on'; echo 'rea''dy'\r");
  ASSERT_TRUE(shows(m, "ready")) << m.terminal().lines().join("\n").toStdString();
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().bracketedPasteMode(); }, 15000));
  m.terminal().paste("echo 'PAS''TED'\necho 'SEC''OND'");
  // The pasted lines sit in readline's buffer: cancelled with Ctrl+C, they never ran.
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().lines().join("\n").contains("echo 'SEC''OND'"); }, 15000));
  QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "\x03");
  ASSERT_TRUE(sendTerminalKey(m.terminal(), ctrlC));
  // A fresh prompt under the cancelled lines before anything more is typed.
  ASSERT_TRUE(pumpUntil([&] {
    QStringList lines = m.terminal().lines();
    while (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return !lines.isEmpty() && lines.back().endsWith("# ") == false && QRegularExpression("[$#]$").match(lines.back()).hasMatch();
  }, 15000)) << m.terminal().lines().join("\n").toStdString();
  m.terminal().textInput("echo 'af''ter'\r");
  ASSERT_TRUE(shows(m, "after")) << m.terminal().lines().join("\n").toStdString();
  EXPECT_FALSE(m.terminal().lines().contains("PASTED"));
  EXPECT_FALSE(m.terminal().lines().contains("SECOND"));
  // The bytes of keys with modifiers as the pty reads them.
  m.terminal().textInput("stty -echo; od -An -c; stty echo\r");
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().bracketedPasteMode() == false; }, 15000));
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* text;
  } keys[] = {{Qt::Key_A, Qt::ControlModifier, "\x01"}, {Qt::Key_X, Qt::AltModifier, "x"},
              {Qt::Key_B, Qt::ShiftModifier, "B"}, {Qt::Key_Up, Qt::NoModifier, ""},
              {Qt::Key_Return, Qt::NoModifier, "\r"}};
  for (const Key& k : keys) {
    QKeyEvent e(QEvent::KeyPress, k.key, k.mods, QString::fromLatin1(k.text));
    ASSERT_TRUE(sendTerminalKey(m.terminal(), e));
  }
  QKeyEvent ctrlD(QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier, "\x04");
  sendTerminalKey(m.terminal(), ctrlD);  // end of od's input
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().lines().join("\n").contains("033   x"); }, 15000))
      << m.terminal().lines().join("\n").toStdString();
  const QString all = m.terminal().lines().join("\n");
  EXPECT_TRUE(all.contains("001 033   x   B 033   [   A  \\n")) << all.toStdString();
}


// Real programs in the pty read the terminal's mouse reports: vim moves its cursor to the
// clicked cell, and less scrolls on wheel reports.
TEST_F(TerminalSessionTest, VimAndLessFollowTheMouseReports) {
  if (!QFileInfo::exists("/usr/bin/vim") || !QFileInfo::exists("/usr/bin/less"))
    GTEST_SKIP() << "vim or less is not installed";
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":5})"}));
  auto session = startSession(core);
  TerminalModel& m = addModel(core, *session, 1);
  ASSERT_TRUE(opened(m));
  ASSERT_TRUE(showsPrompt(m)) << m.terminal().lines().join("\n").toStdString();
  const QString file = numbersFile(200);
  auto screen = [&] { return m.terminal().lines().join("\n"); };
  auto promptLast = [&] { return promptIsLast(m); };
  // The view's handler: clicks as the standard reports, the wheel at the pointer's cell.
  m.terminal().mouseHandler = WheelButtonFixMouseHandler().handler();
  auto click = [&](int col, int row) {
    TerminalMouseEvent e;
    e.col = col;
    e.row = row;
    m.terminal().mouseInput(e);
    e.pressed = false;
    m.terminal().mouseInput(e);
  };
  // vim takes the SGR encoding after the terminal's answers to its queries, whatever
  // 'ttymouse' says, so that is the encoding seen here.
  m.terminal().textInput(QString("vim -u NONE -N -i NONE -c 'set mouse=a ruler' '%1'\r").arg(file));
  ASSERT_TRUE(pumpUntil([&] {
    return m.terminal().mouseMode() != TerminalMouseMode::none &&
           m.terminal().mouseReportMode() == TerminalMouseEncoding::sgr && screen().contains("1,1");
  }, 15000)) << screen().toStdString();
  // Line 4, column 6 (rows and columns counted from 0 in the grid).
  click(5, 3);
  ASSERT_TRUE(pumpUntil([&] { return screen().contains("4,6"); }, 15000)) << screen().toStdString();
  click(0, 9);
  ASSERT_TRUE(pumpUntil([&] { return screen().contains("10,1"); }, 15000)) << screen().toStdString();
  m.terminal().textInput("\x1b:q!\r");
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().mouseMode() == TerminalMouseMode::none && promptLast(); }, 15000))
      << screen().toStdString();
  m.terminal().textInput(QString("less --mouse '%1'\r").arg(file));
  ASSERT_TRUE(pumpUntil([&] {
    return m.terminal().mouseMode() != TerminalMouseMode::none && m.terminal().lines().value(0).startsWith("1 abc");
  }, 15000)) << screen().toStdString();
  TerminalMouseEvent wheel;
  wheel.button = TerminalMouseEvent::Button::wheelDown;
  wheel.col = 2;
  wheel.row = 2;
  ASSERT_TRUE(m.terminal().mouseInput(wheel));
  ASSERT_TRUE(pumpUntil([&] { return !m.terminal().lines().value(0).startsWith("1 abc"); }, 15000))
      << screen().toStdString();
  const int top = m.terminal().lines().value(0).section(' ', 0, 0).toInt();
  EXPECT_GT(top, 1);
  wheel.button = TerminalMouseEvent::Button::wheelUp;
  ASSERT_TRUE(m.terminal().mouseInput(wheel));
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().lines().value(0).startsWith("1 abc"); }, 15000))
      << screen().toStdString();
  m.terminal().textInput("q");
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().mouseMode() == TerminalMouseMode::none; }, 15000));
  for (auto& [id, model] : session->models) model->dispose();
  QCoro::waitFor(session->ffi->close());
}

// vim reads the urxvt and the normal reports too: with its mouse protocol left to
// 'ttymouse' (no terminfo override), each protocol's click moves its cursor.
TEST_F(TerminalSessionTest, VimFollowsUrxvtAndNormalMouseReports) {
  if (!QFileInfo::exists("/usr/bin/vim")) GTEST_SKIP() << "vim is not installed";
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":5})"}));
  auto session = startSession(core);
  TerminalModel& m = addModel(core, *session, 1);
  ASSERT_TRUE(opened(m));
  ASSERT_TRUE(showsPrompt(m)) << m.terminal().lines().join("\n").toStdString();
  const QString file = numbersFile(50);
  auto screen = [&] { return m.terminal().lines().join("\n"); };
  auto promptLast = [&] { return promptIsLast(m); };
  m.terminal().mouseHandler = WheelButtonFixMouseHandler().handler();
  // Clicks a cell; answers what reached the pty for it.
  auto click = [&](int col, int row) {
    const std::size_t before = inputsOf(session->ffi->sessionId()).size();
    TerminalMouseEvent e;
    e.col = col;
    e.row = row;
    m.terminal().mouseInput(e);
    e.pressed = false;
    m.terminal().mouseInput(e);
    std::string out;
    pumpUntil([&] {
      const std::vector<std::string> sent = inputsOf(session->ffi->sessionId());
      out.clear();
      for (std::size_t i = before; i < sent.size(); ++i) out += sent[i];
      return out.size() >= 6 && (out.back() == 'M' || out.back() == 'm' || out.substr(0, 3) == "\x1b[M");
    }, 15000);
    return out;
  };
  struct Row {
    const char* ttymouse;
    TerminalMouseEncoding encoding;
    TerminalMouseMode mode;
    const char* press;  // the report of a press at column 6, line 4
  };
  const Row rows[] = {
      {"urxvt", TerminalMouseEncoding::urxvt, TerminalMouseMode::buttonEvent, "\x1b[32;6;4M"},
      {"xterm", TerminalMouseEncoding::normal, TerminalMouseMode::vt200, "\x1b[M &$"},
      {"xterm2", TerminalMouseEncoding::normal, TerminalMouseMode::buttonEvent, "\x1b[M &$"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ttymouse);
    // Without the terminfo's mouse sequence vim sends the protocol 'ttymouse' names; set
    // once vim runs, the option is not replaced by the answer to its version query.
    m.terminal().textInput(QString("vim -u NONE -N -i NONE --cmd 'set t_XM=' -c 'set mouse=a ruler' '%1'\r").arg(file));
    ASSERT_TRUE(pumpUntil([&] { return m.terminal().mouseMode() != TerminalMouseMode::none && screen().contains("1,1"); },
                          15000))
        << screen().toStdString();
    m.terminal().textInput(QString(":set ttymouse=%1\r").arg(r.ttymouse));
    ASSERT_TRUE(pumpUntil([&] { return m.terminal().mouseReportMode() == r.encoding && m.terminal().mouseMode() == r.mode; },
                          15000))
        << screen().toStdString();
    const std::string sent = click(5, 3);
    EXPECT_EQ(sent.substr(0, std::string(r.press).size()), r.press) << ::testing::PrintToString(sent);
    ASSERT_TRUE(pumpUntil([&] { return screen().contains("4,6"); }, 15000)) << screen().toStdString();
    click(0, 9);
    ASSERT_TRUE(pumpUntil([&] { return screen().contains("10,1"); }, 15000)) << screen().toStdString();
    m.terminal().textInput("\x1b:q!\r");
    ASSERT_TRUE(pumpUntil([&] { return m.terminal().mouseMode() == TerminalMouseMode::none && promptLast(); }, 15000))
        << screen().toStdString();
  }
  for (auto& [id, model] : session->models) model->dispose();
  QCoro::waitFor(session->ffi->close());
}

constexpr const char* kInsideX = "KORVANE_TEST_INSIDE_X";

// tmux in the pty copies with `set-buffer -w`: its OSC 52 reaches the X clipboard when
// the user's answer is "Y", where another X client (xclip) reads it. The outer case runs
// this program again under xvfb-run, where the inner one does the copy.
TEST(TerminalClipboardX, TmuxCopiesReachTheXClipboard) {
  if (qEnvironmentVariableIsSet(kInsideX)) GTEST_SKIP() << "the inner run";
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "xclip", "tmux"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is not installed (scripts/deps)";
  QProcess inner;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kInsideX, "1");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start("xvfb-run", {"-a", "-s", "-screen 0 800x600x24 -nolisten tcp", QFileInfo("/proc/self/exe").symLinkTarget(),
                           "--gtest_filter=TerminalClipboardInsideX.*"});
  ASSERT_TRUE(inner.waitForFinished(240000));
  const QString out = QString::fromUtf8(inner.readAll());
  EXPECT_EQ(inner.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

class TerminalClipboardInsideX : public TerminalSessionTest {};

TEST_F(TerminalClipboardInsideX, TmuxSetBufferWritesTheClipboard) {
  if (!qEnvironmentVariableIsSet(kInsideX)) GTEST_SKIP() << "runs inside the outer test's X server";
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":5})"}));
  auto session = startSession(core);
  TerminalModel& m = addModel(core, *session, 1, [](TerminalModelEnv& env) {
    env.clipboardOption = [] { return QString("Y"); };
    env.sessionAllowsClipboard = [] { return true; };
  });
  std::vector<QString> written;
  m.onClipboardWritten = [&](const QString& t) { written.push_back(t); };
  ASSERT_TRUE(opened(m));
  ASSERT_TRUE(showsPrompt(m)) << m.terminal().lines().join("\n").toStdString();
  QDir home(QString::fromStdString(home_.path().string()));
  const QString socket = home.filePath("tmux.sock");
  // The tmux server goes with the test, whatever its outcome.
  struct Server {
    QString socket;
    ~Server() { QProcess::execute("tmux", {"-S", socket, "kill-server"}); }
  } server{socket};
  auto screen = [&] { return m.terminal().lines().join("\n"); };
  m.terminal().textInput(QString("LC_ALL=C.UTF-8 tmux -S '%1' -f /dev/null new-session\r").arg(socket));
  ASSERT_TRUE(pumpUntil([&] { return m.terminal().lines().value(29).contains("[0]"); }, 15000)) << screen().toStdString();
  ASSERT_TRUE(showsPrompt(m)) << screen().toStdString();
  const QString text = QString::fromUtf8("copied in tmux \xc3\xa9 \xe6\x97\xa5");
  // Typed as ASCII: printf makes the characters beyond it.
  m.terminal().textInput("tmux set-buffer -w \"$(printf 'copied in tmux \\303\\251 \\346\\227\\245')\"\r");
  ASSERT_TRUE(pumpUntil([&] { return !written.empty(); }, 15000)) << screen().toStdString();
  EXPECT_EQ(written, std::vector<QString>{text});
  // Qt answers xclip's request for the selection from the event loop.
  QProcess xclip;
  xclip.start("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, 15000));
  EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), text);
  for (auto& [id, model] : session->models) model->dispose();
  QCoro::waitFor(session->ffi->close());
}

}  // namespace
}  // namespace korvane::testing
