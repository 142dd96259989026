// The terminal emulator: defaults, query answers, DEC modes, history, CSI 3 J, OSC capture
// with its cap, keys, and the same result for every chunking of a stream.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "models/korvane_terminal/korvane_terminal.hpp"
#include "models/korvane_terminal/terminal_engine.hpp"

namespace korvane {
namespace {

// Everything an engine reports, in order: output runs merged between other reports.
struct Recorder {
  std::vector<std::string> events;
  void attach(TerminalEngine& e) {
    e.onOutput = [this](std::string_view s) {
      if (!events.empty() && events.back().rfind("out:", 0) == 0)
        events.back() += s;
      else
        events.push_back("out:" + std::string(s));
    };
    e.onOsc = [this](const TerminalOsc& o) {
      std::string line = "osc:" + o.code + (o.oversized ? ":oversized" : "");
      for (const auto& a : o.args) line += "|" + a;
      events.push_back(line);
    };
    e.onTitle = [this](const std::string& t) { events.push_back("title:" + t); };
    e.onEraseSavedLines = [this, &e] {
      events.push_back("erase");
      e.eraseScrollbackOnly();
    };
  }
};

struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> lines;
  TerminalMouseMode mouse;
  TerminalMouseEncoding encoding;
  bool paste, alt;
  std::pair<int, int> cursor;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    for (const auto& e : o.events) *os << "\n  event " << ::testing::PrintToString(e);
    for (const auto& l : o.lines) *os << "\n  line " << ::testing::PrintToString(l);
    *os << "\n  mouse " << int(o.mouse) << " encoding " << int(o.encoding) << " paste " << o.paste << " alt " << o.alt
        << " cursor " << o.cursor.first << "," << o.cursor.second;
  }
};

Outcome run(const std::vector<std::string_view>& chunks, int cols = 40, int rows = 8) {
  TerminalEngine e(cols, rows, 50);
  Recorder r;
  r.attach(e);
  for (auto c : chunks) e.write(c);
  return {r.events, e.lines(), e.mouseMode(), e.mouseEncoding(), e.bracketedPaste(), e.altScreen(), e.cursor()};
}

std::string numberedLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

TEST(KorvaneTerminalTest, StartsAt80By24WithEverythingOff) {
  KorvaneTerminal t;
  EXPECT_EQ(t.viewWidth(), 80);
  EXPECT_EQ(t.viewHeight(), 24);
  EXPECT_EQ(t.mouseMode(), TerminalMouseMode::none);
  EXPECT_EQ(t.mouseReportMode(), TerminalMouseEncoding::normal);
  EXPECT_FALSE(t.bracketedPasteMode());
  EXPECT_FALSE(t.isUsingAltBuffer());
  EXPECT_EQ(t.lineCount(), 24);
}

TEST(KorvaneTerminalTest, AnswersQueriesThroughTheOutputHook) {
  struct Case {
    const char* query;
    const char* answer;
  } cases[] = {
      {"\x1b[c", "\x1b[?1;2c"},                  // primary device attributes
      {"\x1b[5n", "\x1b[0n"},                    // device status
      {"\x1b[5;10H\x1b[6n", "\x1b[5;10R"},       // cursor position
      {"\x1b[?6n", "\x1b[?1;1R"},                // DEC cursor position
  };
  for (const Case& c : cases) {
    KorvaneTerminal t;
    QStringList out;
    t.onOutput = [&](const QString& s) { out << s; };
    t.write(QString::fromUtf8(c.query));
    EXPECT_EQ(out.join(""), QString::fromUtf8(c.answer)) << c.query;
  }
}

TEST(KorvaneTerminalTest, TracksMouseEncodingPasteAndAlternateScreenModes) {
  struct Case {
    const char* input;
    TerminalMouseMode mouse;
    TerminalMouseEncoding encoding;
    bool paste, alt;
  } cases[] = {
      {"\x1b[?9h", TerminalMouseMode::x10, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1000h", TerminalMouseMode::vt200, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1001h", TerminalMouseMode::vt200Highlight, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1002h", TerminalMouseMode::buttonEvent, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1003h", TerminalMouseMode::anyEvent, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1003h\x1b[?1000l", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1005h", TerminalMouseMode::none, TerminalMouseEncoding::utf8, false, false},
      {"\x1b[?1015h", TerminalMouseMode::none, TerminalMouseEncoding::urxvt, false, false},
      {"\x1b[?1002;1006;2004h", TerminalMouseMode::buttonEvent, TerminalMouseEncoding::sgr, true, false},
      {"\x1b[?1006h\x1b[?1006l", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1006h\x1b[?1005l", TerminalMouseMode::none, TerminalMouseEncoding::sgr, false, false},
      {"\x1b[?2004h\x1b[?2004l", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?47h", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, true},
      {"\x1b[?1047h", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, true},
      {"\x1b[?1049h", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, true},
      {"\x1b[?1049h\x1b[?1049l", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?47h\x1b[?47l", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      // a full reset and a soft reset turn everything off
      {"\x1b[?1003;1006;2004;1049h\x1b" "c", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      {"\x1b[?1003;1006;2004h\x1b[!p", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
      // not a DEC private mode: nothing changes
      {"\x1b[1000h\x1b[2004h", TerminalMouseMode::none, TerminalMouseEncoding::normal, false, false},
  };
  for (const Case& c : cases) {
    KorvaneTerminal t;
    t.write(QString::fromUtf8(c.input));
    EXPECT_EQ(t.mouseMode(), c.mouse) << c.input + 1;
    EXPECT_EQ(t.mouseReportMode(), c.encoding) << c.input + 1;
    EXPECT_EQ(t.bracketedPasteMode(), c.paste) << c.input + 1;
    EXPECT_EQ(t.isUsingAltBuffer(), c.alt) << c.input + 1;
  }
}

TEST(KorvaneTerminalTest, KeepsTenThousandLinesOfHistoryAndNoneOnTheAlternateScreen) {
  KorvaneTerminal t;
  t.write(QString::fromStdString(numberedLines(10'100)));
  EXPECT_EQ(t.engine().history().size(), 10'000u);
  QStringList lines = t.lines();
  ASSERT_EQ(lines.size(), 10'024);
  // 10,100 lines and the empty line of the cursor: the oldest 77 are gone.
  EXPECT_EQ(lines.front(), "line 77");
  EXPECT_EQ(lines[10'022], "line 10099");
  t.write("\x1b[?1049h");
  EXPECT_EQ(t.lineCount(), 24);
  t.write("\x1b[?1049l");
  EXPECT_EQ(t.lineCount(), 10'024);
}

TEST(KorvaneTerminalTest, EraseSavedLinesKeepsTheScreenLinesAndCanBeReplaced) {
  KorvaneTerminal t;
  t.write(QString::fromStdString(numberedLines(199)) + "line 199");
  ASSERT_EQ(t.lineCount(), 200);
  QStringList before = t.lines();
  t.write("\x1b[3J");
  QStringList after = t.lines();
  ASSERT_EQ(after.size(), 24);
  EXPECT_EQ(after, before.mid(176));
  EXPECT_EQ(after.back(), "line 199");

  KorvaneTerminal replaced;
  int calls = 0;
  replaced.eraseSavedLinesAction = [&] { ++calls; };
  replaced.write(QString::fromStdString(numberedLines(100)));
  replaced.write("\x1b[3J");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced.lineCount(), 101);
  // Other erase commands are the emulator's own.
  replaced.write("\x1b[2J\x1b[J\x1b[?3J");
  EXPECT_EQ(calls, 1);
}

TEST(KorvaneTerminalTest, ResizeHookGetsTheGridAndTheCellSize) {
  KorvaneTerminal t;
  std::vector<std::vector<int>> calls;
  t.onResize = [&](int c, int r, int w, int h) { calls.push_back({c, r, w, h}); };
  t.resize(100, 30, 9, 18);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<int>{100, 30, 9, 18}));
  EXPECT_EQ(t.viewWidth(), 100);
  EXPECT_EQ(t.viewHeight(), 30);
  QStringList out;
  t.onOutput = [&](const QString& s) { out << s; };
  t.write("\x1b[999;999H\x1b[6n");
  EXPECT_EQ(out.join(""), "\x1b[30;100R");
}

TEST(KorvaneTerminalTest, EncodesKeysAndPastes) {
  KorvaneTerminal t;
  QString out;
  t.onOutput = [&](const QString& s) { out += s; };
  struct Case {
    std::function<void()> act;
    QString expected;
  } cases[] = {
      {[&] { t.keyInput(TerminalKey::up); }, "\x1b[A"},
      {[&] { t.keyInput(TerminalKey::enter); }, "\r"},
      {[&] { t.keyInput(TerminalKey::f5); }, "\x1b[15~"},
      {[&] { t.textInput("c", kModCtrl); }, "\x03"},
      {[&] { t.textInput("x", kModAlt); }, "\x1bx"},
      {[&] { t.textInput(QString::fromUtf8("日本")); }, QString::fromUtf8("日本")},
      {[&] { t.paste("ls -l"); }, "ls -l"},
      {[&] {
         t.write("\x1b[?1h\x1b[?2004h");
         t.keyInput(TerminalKey::up);
         t.paste("a\nb");
       },
       "\x1bOA\x1b[200~a\nb\x1b[201~"},
  };
  for (auto& c : cases) {
    out.clear();
    c.act();
    EXPECT_EQ(out, c.expected);
  }
}

TEST(KorvaneTerminalTest, OscReachesTheHookWholeUpToTheCap) {
  std::string big(100'000, 'A');
  Outcome whole = run({"\x1b]52;c;" + big + "\x07"});
  ASSERT_EQ(whole.events.size(), 1u);
  EXPECT_EQ(whole.events[0], "osc:52|c|" + big);
  // ST as terminator, a title, and an ESC that ends the string and starts a CSI.
  Outcome mixed = run({"\x1b]7;file://h/tmp\x1b\\\x1b]2;my title\x07\x1b]99;x\x1b[5n"});
  EXPECT_EQ(mixed.events, (std::vector<std::string>{"osc:7|file://h/tmp", "title:my title", "osc:99|x", "out:\x1b[0n"}));
  // Cancelled by CAN: nothing is reported.
  EXPECT_TRUE(run({"\x1b]52;c;AAAA\x18"}).events.empty());
}

TEST(KorvaneTerminalTest, OversizedOscIsDroppedWithBoundedMemoryAndReported) {
  TerminalEngine e(80, 24, 100);
  Recorder r;
  r.attach(e);
  e.write("\x1b]52;c;");
  std::string chunk(1 << 20, 'Q');
  std::size_t maxPending = 0;
  for (int i = 0; i < 100; ++i) {  // 100 MB, unterminated
    e.write(chunk);
    maxPending = std::max(maxPending, e.pendingBytes());
  }
  EXPECT_LE(maxPending, 2 * TerminalEngine::kOscCap);
  EXPECT_LE(e.pendingBytes(), TerminalEngine::kOscHeaderCap);
  EXPECT_TRUE(r.events.empty());
  e.write("\x07" "after");
  EXPECT_EQ(r.events, (std::vector<std::string>{"osc:52:oversized"}));
  EXPECT_EQ(e.screenText(0), "after");

  // The cap itself is accepted, one more is oversized.
  for (std::size_t extra : {std::size_t(0), std::size_t(1)}) {
    TerminalEngine cap(80, 24, 10);
    Recorder rc;
    rc.attach(cap);
    std::string content = "52;c;" + std::string(TerminalEngine::kOscCap - 5 + extra, 'B');
    cap.write("\x1b]" + content + "\x1b\\");
    ASSERT_EQ(rc.events.size(), 1u);
    if (extra == 0)
      EXPECT_EQ(rc.events[0].size(), std::string("osc:52|c|").size() + TerminalEngine::kOscCap - 5);
    else
      EXPECT_EQ(rc.events[0], "osc:52:oversized");
  }
}

// Text, colours, wide and combining characters, modes with several parameters, queries,
// an OSC longer than libvterm's own string buffer, a device-control string, CSI 3 J and
// a reset: every split of the stream gives the same reports, modes and screen.
TEST(KorvaneTerminalTest, EverySplitPointGivesTheSameResult) {
  std::string stream = numberedLines(12);
  stream += "\x1b[31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[m \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81\r\n";
  stream += "\x1b[?1002;1006;2004h\x1b[c\x1b]52;c;" + std::string(300, 'Z') + "\x07";
  stream += "\x1b]0;title\x1b\\\x1bP$qm\x1b\\\x1b[3J\x1b[5;7H\x1b[6nmid\x1b[?47h alt \x1b[?47l";
  stream += "\x1b[?1003h\x1b[!p\x1b[2;3Hend\x1b(B\x1b" "7\x1b" "8\xf0\x9f\x98\x80!";
  Outcome whole = run({stream});
  ASSERT_GE(whole.events.size(), 5u);
  EXPECT_EQ(whole.events.front(), "out:\x1b[?1;2c");
  for (std::size_t split = 1; split < stream.size(); ++split) {
    std::string_view s = stream;
    Outcome parts = run({s.substr(0, split), s.substr(split)});
    ASSERT_EQ(parts, whole) << "split at " << split;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(run(bytes), whole);
}

// Streams whose reading by libvterm depends on where its writes begin, or that it cannot
// take at all (a crash, an endless loop): what the engine makes of each, and the same at
// every cut. These came from the fuzz target; its corpus keeps them with their cut seeds.
TEST(KorvaneTerminalTest, StreamsLibvtermReadsByWriteGiveOneResultAtEveryCut) {
  const std::string many(20 * 2, ';');
  std::string manyOnes;
  for (int i = 0; i < 20; ++i) manyOnes += "1;";
  std::string manyModes;
  for (int i = 1; i <= 17; ++i) manyModes += std::to_string(i) + ";";
  struct Case {
    std::string stream;
    std::string line0;  // the first line of the screen afterwards
    std::vector<std::string> events;
  } cases[] = {
      // An escape ended by a non-ASCII byte is dropped and the byte read as text.
      {"xxxxm\x1b\\\x1b" + std::string(40, '\xff') + "P$qm\x1b\\\x1bP$q q" + std::string(1, '\0') + "\xf9h",
       "xxxxm" + [] { std::string r; for (int i = 0; i < 35; ++i) r += "\xef\xbf\xbd"; return r; }(), {}},
      {"ab\x1b\xc3\xa9" "cd\x1b[6n", "ab\xc3\xa9" "cd", {"out:\x1b[1;6R"}},
      // A second escape abandons the first.
      {"\x1b\xe6\x97\xa5\x1b\x80x\x1b\x1b\xffy", "\xe6\x97\xa5\xef\xbf\xbdx\xef\xbf\xbdy", {}},
      // Intermediates before 'P', '[' or ']' open nothing.
      {"\x1b&P$qm\x1b\\x", "$qmx", {}},
      {"\x1b*[`ab", "`ab", {}},
      {"\x1b(0q\x1b(Bq", "\xe2\x94\x80q", {}},
      // A combining mark joins its glyph at the last column and in insert mode.
      {std::string(39, 'a') + "e\xcc\x81z", std::string(39, 'a') + "e\xcc\x81", {}},
      {"\x1b[4hab\xcc\x81" "c", "ab\xcc\x81" "c", {}},
      // A double-width line ends at half the columns: a mark joins the glyph at its edge.
      {"\x1b#6" + std::string(19, 'a') + "e\xcc\x81z", std::string(19, 'a') + "e\xcc\x81", {}},
      {"\x1b#4" + std::string(19, 'a') + "\xff\x1b\xdb\xa4z", std::string(19, 'a') + "\xef\xbf\xbd\xdb\xa4", {}},
      // DEC graphics hold for ASCII right after non-ASCII text.
      {"\x1b(0q\xc3\xa9q\x1b(B", "\xe2\x94\x80\xc3\xa9\xe2\x94\x80", {}},
      // The saved cursor holds the character sets: G0 and G1 and the shift between them;
      // a restore with nothing saved, or after a reset, brings the defaults.
      {"a\x1b(0\x1b" "7\x1b(B\x1b[5Gq\x1b" "8q", "a\xe2\x94\x80  q", {}},
      {"\x1b)0\x0e\x1b" "7\x0fq\x1b" "8q", "\xe2\x94\x80", {}},
      {"\x1b(0\x1b" "7\x1b" "8\x1b(Bq\x1b" "8q", "\xe2\x94\x80", {}},
      {"\x1b)0\x1b[1m\x0e\x1b" "7\x1b[\x0f" "0mx\x1b" "8q", "\xe2\x94\x80", {}},
      {"\x1b(0\x1b" "8q", "q", {}},
      {"\x1b(0\x1b" "7\x1b" "c\x1b(0\x1b" "8q", "q", {}},
      {"\x1b(0\x1b" "7\x1b[!p\x1b(0\x1b" "8q", "q", {}},
      // REP repeats the last character; before any, it does nothing.
      {"\x1b[bx\x1b[3b", "xxxx", {}},
      {"\x1b(0q\x1b[2b", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", {}},
      // A lone mark in the last column, cut anywhere: after text it joins the glyph before
      // it; moved there, it keeps the cursor on its cell.
      {std::string(39, 'a') + "\xcc\x81z", std::string(39, 'a') + "\xcc\x81z", {}},
      {"\x1b[1;40H\xcc\x81z", std::string(39, ' ') + "z", {}},
      {"\x1b[1;40Hx\x1b[1;40H\xcc\x81\xcc\x82z", std::string(39, ' ') + "z", {}},
      // A lone mark keeps the cursor on its cell: the bar takes it; no endless loop.
      {"\xdb\xa4\x1b[b|", "|", {}},
      {"ab\x1b[999999b", "ab" + std::string(38, 'b'), {}},
      // A CSI with a parameter after an intermediate, or a marker past the start, is dropped.
      {"ab\x1b[?4;!=]c\x1b[1?hd", "abcd", {}},
      {std::string(39, 'a') + "\x1b[!=]e\xcc\x81", std::string(39, 'a') + "e\xcc\x81", {}},
      // C1 controls written as UTF-8 are dropped (libvterm wrote out of bounds on one).
      {"\x1b[4hab\xc2\x9bq\xc2\x85x", "abqx", {}},
      // More than 16 arguments: the first 16 are read, the rest dropped; modes all count.
      {"\x1b[" + manyOnes + "31mab\x1b[" + many + "Hc", "cb", {}},
  };
  for (const Case& c : cases) {
    Outcome whole = run({c.stream});
    EXPECT_EQ(whole.lines[0], c.line0) << ::testing::PrintToString(c.stream);
    EXPECT_EQ(whole.events, c.events) << ::testing::PrintToString(c.stream);
    for (std::size_t split = 1; split < c.stream.size(); ++split) {
      std::string_view s = c.stream;
      ASSERT_EQ(run({s.substr(0, split), s.substr(split)}), whole)
          << ::testing::PrintToString(c.stream) << " split at " << split;
    }
  }
  Outcome modes = run({"\x1b[?" + manyModes + "1006h\x1b[?1:::::::::::::::::::1;1002h"});
  EXPECT_EQ(modes.encoding, TerminalMouseEncoding::sgr);
  EXPECT_EQ(modes.mouse, TerminalMouseMode::buttonEvent);
}

// The screen the engine makes of escape-sequence streams, row by row, equals the screen
// tmux (the reference) shows of the same bytes at the same size.
TEST(KorvaneTerminalTest, ScreensMatchTmuxForTheSameStreams) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string fill = [] {
    std::string f;
    for (int r = 0; r < 10; ++r) f += std::string(40, char('a' + r)) + (r < 9 ? "\r\n" : "");
    return f;
  }();
  const std::vector<std::pair<const char*, std::string>> streams = {
      {"cursor movement", "ab\x1b[3;5Hcd\x1b[2Aef\r\n\tx\x1b[1;20Hw\x1b[5Dz\x1b[10;40Hq\x1b[Bp\x1b[20Cr\x1b[99;99Hs"},
      {"wrap and backspace", std::string(45, 'w') + "\b\bX\r\n\x1b[?7l" + std::string(45, 'n') + "\x1b[?7hend"},
      {"erase in line and display", fill + "\x1b[2;5H\x1b[K\x1b[3;5H\x1b[1K\x1b[4;1H\x1b[2K\x1b[6;10H\x1b[J\x1b[1;3H\x1b[1J"},
      {"insert and delete", fill + "\x1b[1;3H\x1b[4@\x1b[2;3H\x1b[4P\x1b[3;1H\x1b[2L\x1b[6;1H\x1b[1M\x1b[8;5H\x1b[3X"},
      {"scroll region", fill + "\x1b[3;6r\x1b[6;1H\n\nnew\x1b[3;1H\x1bMtop\x1b[r\x1b[10;1H\nlast"},
      {"tab stops", "\x1b[3g\x1bH\x1b[10G\x1bH\r\ta\tb\r\n\x1b[20G\x1bH\r\t\t\tc"},
      {"alignment and save", "\x1b#8\x1b[5;5Hhello\x1b" "7\x1b[1;1Hx\x1b" "8!"},
      {"wide and combining", "\xe6\x97\xa5\xe6\x9c\xac e\xcc\x81 \xf0\x9f\x98\x80|" + std::string(35, '.') + "\xe6\x97\xa5x"},
      {"repeat", "ab\x1b[5bc\r\n-\x1b[39b"},
      {"origin mode", "\x1b[4;8r\x1b[?6h\x1b[1;1Ho\x1b[9;1Hp\x1b[?6l\x1b[r\x1b[1;1Hq"},
  };
  int index = 0;
  for (const auto& [name, stream] : streams) {
    SCOPED_TRACE(name);
    const QString file = dir.filePath(QString("stream%1").arg(index));
    const QString socket = dir.filePath(QString("tmux%1").arg(index++));
    {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(stream.data(), qsizetype(stream.size()));
    }
    auto tmux = [&](QStringList args, QByteArray* out = nullptr) {
      QProcess p;
      p.start("/usr/bin/tmux", QStringList{"-S", socket, "-f", "/dev/null"} + args);
      EXPECT_TRUE(p.waitForFinished(60000)) << args.join(' ').toStdString();
      if (out) *out = p.readAllStandardOutput();
      return p.exitCode();
    };
    const QString shell = QString("stty raw -echo; cat '%1'; /usr/bin/tmux -S '%2' wait-for -S shown; sleep 600")
                              .arg(file, socket);
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "40", "-y", "10", shell}), 0);
    ASSERT_EQ(tmux({"wait-for", "shown"}), 0);
    QByteArray captured;
    tmux({"capture-pane", "-p", "-t", "0"}, &captured);
    tmux({"kill-server"});
    QList<QByteArray> rows = captured.split('\n');
    TerminalEngine e(40, 10, 0);
    e.write(stream);
    for (int row = 0; row < 10; ++row) {
      std::string theirs = row < rows.size() ? rows[row].toStdString() : std::string();
      while (!theirs.empty() && theirs.back() == ' ') theirs.pop_back();
      EXPECT_EQ(e.screenText(row), theirs) << "row " << row;
    }
  }
}

// Runs vttest in a pty of 80x24 with an engine of that size as its terminal (the engine
// answers its queries), and records the bytes it wrote up to each pause of its screens.
class VttestSession {
 public:
  VttestSession() : engine_(80, 24, 0) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    static char term[] = "TERM=vt100";
    static char path[] = "PATH=/usr/bin:/bin";
    static char* env[] = {term, path, nullptr};
    static char prog[] = "/usr/bin/vttest";
    static char geometry[] = "24x80";
    static char* argv[] = {prog, geometry, nullptr};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execve(prog, argv, env);
      _exit(127);
    }
    engine_.onOutput = [this](std::string_view s) { send(s); };
  }
  ~VttestSession() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(master_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(std::size_t(n));
    }
  }
  // Reads until the stream since the last wait holds one of the marks; the index of the one
  // seen, or -1 when vttest ended or the generous limit (a hang) passed.
  int waitFor(const std::vector<std::string>& marks) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (std::size_t i = 0; i < marks.size(); ++i)
        if (stream_.find(marks[i], seen_) != std::string::npos) {
          seen_ = stream_.size();
          return int(i);
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return -1;
      char buf[65536];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return -1;
      stream_.append(buf, std::size_t(n));
      engine_.write(std::string_view(buf, std::size_t(n)));
    }
  }
  const std::string& stream() const { return stream_; }
  const TerminalEngine& engine() const { return engine_; }

 private:
  TerminalEngine engine_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string stream_;
  std::size_t seen_ = 0;
};

// A line of `capture-pane -e`: its attribute sequences dropped, and the cells tmux marks as
// drawn in the line-drawing set (between SO and SI) as the VT100's glyphs of that set.
std::string decodeCapturedLine(const std::string& in) {
  static const char32_t kGraphics[] = {
      0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518, 0x2510,
      0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
      0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};  // '`' to '~'
  std::string out;
  bool graphics = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      i += 2;
      while (i < in.size() && !(in[i] >= 0x40 && in[i] <= 0x7E)) ++i;
      continue;
    }
    if (c == '\x0e' || c == '\x0f') {
      graphics = c == '\x0e';
      continue;
    }
    if (graphics && c >= '`' && c <= '~') {
      out += QString::fromUcs4(&kGraphics[c - '`'], 1).toStdString();
      continue;
    }
    out += c;
  }
  return out;
}

// The visible rows tmux shows after reading the bytes in a pane of cols x rows, trailing
// blanks dropped.
std::vector<std::string> tmuxScreen(const QString& dir, const QString& name, const std::string& stream, int cols,
                                    int rows) {
  const QString file = dir + "/" + name;
  const QString socket = dir + "/" + name + ".sock";
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(stream.data(), qsizetype(stream.size()));
  }
  auto tmux = [&](QStringList args, QByteArray* out = nullptr) {
    QProcess p;
    p.start("/usr/bin/tmux", QStringList{"-S", socket, "-f", "/dev/null"} + args);
    EXPECT_TRUE(p.waitForFinished(60000)) << args.join(' ').toStdString();
    if (out) *out = p.readAllStandardOutput();
    return p.exitCode();
  };
  const QString shell = QString("stty raw -echo; cat '%1'; /usr/bin/tmux -S '%2' wait-for -S shown; sleep 600")
                            .arg(file, socket);
  std::vector<std::string> screen;
  if (tmux({"new-session", "-d", "-x", QString::number(cols), "-y", QString::number(rows), shell}) == 0 &&
      tmux({"wait-for", "shown"}) == 0) {
    QByteArray captured;
    tmux({"capture-pane", "-p", "-e", "-t", "0"}, &captured);
    QList<QByteArray> lines = captured.split('\n');
    for (int row = 0; row < rows; ++row) {
      std::string line = row < lines.size() ? decodeCapturedLine(lines[row].toStdString()) : std::string();
      while (!line.empty() && line.back() == ' ') line.pop_back();
      screen.push_back(line);
    }
  }
  tmux({"kill-server"});
  QFile::remove(file);
  return screen;
}

// Every screen of vttest's "Test of cursor movements" and "Test of screen features", as the
// engine shows it at the pause that ends it, equals tmux's screen of the same bytes.
TEST(KorvaneTerminalTest, VttestScreensMatchTmux) {
  if (!QFileInfo::exists("/usr/bin/vttest")) GTEST_SKIP() << "vttest is not installed";
  if (!QFileInfo::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  VttestSession vt;
  ASSERT_TRUE(vt.started());
  const std::string menu = "Enter choice number (0 - 12): ";
  const std::string pause = "Push <RETURN>";
  ASSERT_EQ(vt.waitFor({menu}), 0) << vt.stream();
  struct Screen {
    std::string name;
    std::size_t end;
    std::vector<std::string> ours;
  };
  std::vector<Screen> screens;
  const std::vector<std::pair<std::string, std::string>> menus = {{"cursor movements", "1"},
                                                                   {"screen features", "2"}};
  for (const auto& [title, choice] : menus) {
    vt.send(choice + "\r");
    for (int n = 1;; ++n) {
      const int seen = vt.waitFor({pause, menu});
      ASSERT_GE(seen, 0) << title << " screen " << n << " never paused";
      if (seen == 1) break;
      Screen s{title + " screen " + std::to_string(n), vt.stream().size(), {}};
      for (int row = 0; row < 24; ++row) s.ours.push_back(vt.engine().screenText(row));
      screens.push_back(std::move(s));
      vt.send("\r");
    }
  }
  EXPECT_GE(screens.size(), 12u);
  // Screens where tmux is the one that is off:
  // - autowrap and the frame drawn for 132 columns: after a character in the last column
  //   tmux's cursor waits one past it, so a move left (BS, CUB) lands on the last column;
  //   a VT100 keeps it on the last column and moves to the one before, which is what gives
  //   vttest's letters in order;
  // - origin mode: with DECOM set, DECSTBM homes tmux's cursor to the screen's corner, not
  //   to the top margin where a VT100 puts it, so vttest's line lands at the top.
  const std::set<std::string> skipped = {"cursor movements screen 2", "cursor movements screen 3",
                                         "cursor movements screen 4", "screen features screen 11"};
  int index = 0;
  for (const Screen& s : screens) {
    if (skipped.count(s.name)) continue;
    SCOPED_TRACE(s.name);
    const auto theirs = tmuxScreen(dir.path(), QString("screen%1").arg(index++), vt.stream().substr(0, s.end), 80, 24);
    ASSERT_EQ(theirs.size(), 24u);
    for (int row = 0; row < 24; ++row) EXPECT_EQ(s.ours[std::size_t(row)], theirs[std::size_t(row)]) << "row " << row;
  }
}

TEST(KorvaneTerminalTest, HistoryOfColouredWideLinesStaysCompact) {
  TerminalEngine e(200, 24, 10'000);
  std::string line;
  for (int i = 0; i < 20; ++i) line += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(10, char('a' + i));
  line += "\x1b[0m\r\n";
  for (int i = 0; i < 10'024; ++i) e.write(line);
  ASSERT_EQ(e.history().size(), 10'000u);
  // Cells as libvterm keeps them would take 10,000 x 200 x 40 bytes.
  EXPECT_LT(e.historyBytes(), 10'000u * 1024u);
  // Lines scrolled back in when the screen grows come back with their text and colours.
  e.resize(200, 30);
  EXPECT_EQ(e.history().size(), 9'994u);
  EXPECT_EQ(e.screenText(0).substr(0, 10), std::string(10, 'a'));
}

}  // namespace
}  // namespace korvane
