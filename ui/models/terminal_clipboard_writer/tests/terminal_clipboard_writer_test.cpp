// The terminal's clipboard rules: the permission table, which windows take blocked writes,
// every form of an OSC 52 request through the emulator (with a clipboard that fails the
// test on any read), the strict payload decoder against python3's, the write from the
// notice, and the notice coordinator's states.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/korvane_terminal/korvane_terminal.hpp"
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"
#include "models/terminal_model/terminal_model.hpp"

namespace korvane {
namespace {

using Permission = TerminalClipboardWritePermission;

// Records every write; a read is a fault of the code under test.
struct SpyClipboard : TerminalClipboard {
  // Holds the texts in the order they were set. A refused write adds nothing, so a test can
  // compare the whole list with what it expects.
  std::vector<QString> writes;
  bool fail = false;
  bool setText(const QString& text, QString* error) override {
    // Refuses as a real clipboard would, with false and a reason, so the failure path can be
    // driven and its log line checked.
    if (fail) {
      if (error) *error = QStringLiteral("refused by the test");
      return false;
    }
    writes.push_back(text);
    return true;
  }
  QString text() override {
    // ADD_FAILURE marks the test as failed but lets it run on, so a read is reported together with
    // whatever else goes wrong after it.
    ADD_FAILURE() << "the clipboard was read";
    return {};
  }
};

// Blocks until the task has ended and hands back its value. testing::app() comes first because
// waitFor spins a Qt event loop, which needs an application object.
template <typename T>
T run(QCoro::Task<T> task) {
  testing::app();
  return QCoro::waitFor(std::move(task));
}

// The rows are chosen so that the order of the rules shows. "Y" with a forbidding session is
// denied, so the session is asked before the option; an empty option is unconfigured with someone
// to ask and denied without.
TEST(TerminalClipboardRulesTest, PermissionTableFirstMatchWins) {
  struct Case {
    const char* option;
    bool canAsk, sessionAllows;
    Permission expected;
  } cases[] = {
      {"Y", true, false, Permission::denied},   // the session's switch comes first
      {"", true, false, Permission::denied},
      {"Y", false, true, Permission::allowed},
      {"Y", true, true, Permission::allowed},
      {"", true, true, Permission::unconfigured},
      {"", false, true, Permission::denied},
      {"N", true, true, Permission::denied},
      {"y", true, true, Permission::denied},  // anything else is "N"
      {"yes", true, true, Permission::denied},
  };
  // The inputs of the row are streamed into the message, since the line number is the same for all
  // rows.
  for (const Case& c : cases)
    EXPECT_EQ(terminalClipboardWritePermission(QString::fromLatin1(c.option), c.canAsk, c.sessionAllows), c.expected)
        << c.option << " " << c.canAsk << " " << c.sessionAllows;
  // A window that can configure takes the request even with "N", while one that cannot needs "Y".
  // The later permission check still decides what happens to the text.
  EXPECT_TRUE(canHandleTerminalClipboardWriteRequest(true, ""));
  EXPECT_TRUE(canHandleTerminalClipboardWriteRequest(true, "N"));
  EXPECT_TRUE(canHandleTerminalClipboardWriteRequest(false, "Y"));
  EXPECT_FALSE(canHandleTerminalClipboardWriteRequest(false, ""));
  EXPECT_FALSE(canHandleTerminalClipboardWriteRequest(false, "N"));
}

// One emulator with the hooks a tab gives it.
struct Osc52Rig {
  // The terminal keeps plain pointers to log and board. Both are declared ahead of it and so are
  // destroyed after it; keep that order.
  DebugLog log;
  SpyClipboard board;
  KorvaneTerminal terminal;
  // The hook reads this at each request, so a test may set it after the rig is built.
  Permission permission = Permission::allowed;
  std::vector<QString> blocked, written;
  // The hooks capture this, so a rig has to stay where it was constructed and must not be copied
  // or moved.
  Osc52Rig() {
    terminal.log = &log;
    terminal.clipboard = &board;
    terminal.resolveClipboardWritePermission = [this] { return permission; };
    terminal.onClipboardWriteBlocked = [this](const QString& t) { blocked.push_back(t); };
    terminal.onClipboardWritten = [this](const QString& t) { written.push_back(t); };
  }
};

// Each row sends one complete sequence and states what reaches the clipboard, what is held for
// consent and which line the handler logs last.
TEST(TerminalClipboardRulesTest, Osc52RequestsAreWrittenRefusedOrHeldForConsent) {
  const std::string hi = "aGk=";              // "hi"
  // Eight characters without padding carry the six bytes F0 9F 98 80 20 78, so the row also covers
  // a character that takes two UTF-16 units in a QString.
  const std::string smile = "8J+YgCB4";       // U+1F600 " x"
  struct Case {
    std::string sequence;
    Permission permission;
    std::vector<QString> writes, blocked;
    const char* logLine;  // the handler's last line, or "" for none
  } cases[] = {
      {"\x1b]52;c;" + hi + "\x07", Permission::allowed, {"hi"}, {}, ""},
      {"\x1b]52;;" + hi + "\x1b\\", Permission::allowed, {"hi"}, {}, ""},
      {"\x1b]52;pc;" + smile + "\x07", Permission::allowed, {QString::fromUtf8("\xf0\x9f\x98\x80 x")}, {},
       "Ignored unsupported OSC 52 selections"},
      {"\x1b]52;p;" + hi + "\x07", Permission::allowed, {}, {}, "Ignored unsupported OSC 52 selection"},
      {"\x1b]52;c;?\x07", Permission::allowed, {}, {}, "Rejected OSC 52 clipboard query"},
      {"\x1b]52;c;?\x07", Permission::denied, {}, {}, "Rejected OSC 52 clipboard query"},
      {"\x1b]52;" + hi + "\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 command"},
      {"\x1b]52;c;" + hi + ";x\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 command"},
      {"\x1b]52;cx;" + hi + "\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 command"},
      {"\x1b]52;C;" + hi + "\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 command"},
      {"\x1b]52;c;" + hi + "\x07", Permission::denied, {}, {}, "Rejected unauthorized OSC 52 write"},
      {"\x1b]52;c;aGk\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 payload"},
      {"\x1b]52;c;a Gk=\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 payload"},
      {"\x1b]52;c;/w==\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 payload"},  // 0xFF
      {"\x1b]52;c;7aCA\x07", Permission::allowed, {}, {}, "Rejected malformed OSC 52 payload"},  // a surrogate
      {"\x1b]52;c;" + hi + "\x07", Permission::unconfigured, {}, {"hi"}, "Blocked OSC 52 write pending consent"},
      {"\x1b]52;c;\x07", Permission::allowed, {""}, {}, ""},
      {"\x1b]8;;http://x\x07", Permission::allowed, {}, {}, ""},  // not 52: no line
  };
  // A fresh rig and capture for each row keep the writes and log lines of one row from satisfying
  // the next.
  for (const Case& c : cases) {
    Osc52Rig rig;
    rig.permission = c.permission;
    DebugLog::Capture lines(rig.log);
    rig.terminal.write(QString::fromStdString(c.sequence));
    // Runs what the write has queued on the event loop before the results are compared.
    QCoreApplication::processEvents();
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(rig.board.writes, c.writes);
    EXPECT_EQ(rig.blocked, c.blocked);
    // The written hook has to report the same texts the board received. That includes the empty
    // text of an empty payload, which is a real write that clears the clipboard.
    EXPECT_EQ(rig.written, c.writes);
    // A row may expect both a write and a line: "pc" writes for the c and logs that the p was
    // ignored.
    if (*c.logLine) {
      ASSERT_FALSE(lines.lines().empty());
      EXPECT_EQ(lines.lines().back(), std::string("[KorvaneTerminal] ") + c.logLine);
    } else {
      // Rows without a line rule out refusals alone; other log output is allowed. The number
      // printed on failure is the count of captured lines.
      EXPECT_FALSE(lines.contains("[KorvaneTerminal] Rejected")) << lines.lines().size();
    }
  }
}

// Permission is granted here, but the board refuses. The text must then go to the blocked hook, so
// the user can still copy it by hand, and must not be reported as written.
TEST(TerminalClipboardRulesTest, AFailedWriteAsksForAManualCopy) {
  Osc52Rig rig;
  rig.board.fail = true;
  DebugLog::Capture lines(rig.log);
  rig.terminal.write("\x1b]52;c;aGk=\x07");
  QCoreApplication::processEvents();
  EXPECT_TRUE(rig.written.empty());
  EXPECT_EQ(rig.blocked, std::vector<QString>{"hi"});
  EXPECT_TRUE(lines.contains("[Terminal] Failed to write clipboard: refused by the test"));
  EXPECT_TRUE(lines.contains("[KorvaneTerminal] OSC 52 clipboard write requires interaction"));
}

TEST(TerminalClipboardRulesTest, OversizedPayloadsAreRejectedBeforeDecoding) {
  // One character beyond the Base64 length of 16 MiB, and not even Base64: the size is
  // what refuses it. At the limit itself the decoded bytes are 2 beyond 16 MiB.
  std::string over(std::size_t(kOsc52MaxPayloadChars) + 1, '*');
  // 5,592,406 groups of "AAAA" make exactly 22,369,624 characters, so the length check lets them
  // pass. Without padding they stand for 16,777,218 bytes against a limit of 16,777,216, and the
  // second check has to catch them.
  std::string atLimit;
  atLimit.reserve(std::size_t(kOsc52MaxPayloadChars));
  while (atLimit.size() < std::size_t(kOsc52MaxPayloadChars)) atLimit += "AAAA";
  EXPECT_EQ(decodeOsc52Payload(QByteArray::fromStdString(over)).error, Osc52Decoded::Error::oversized);
  EXPECT_EQ(decodeOsc52Payload(QByteArray::fromStdString(atLimit)).error, Osc52Decoded::Error::oversized);
  std::string justFits = atLimit.substr(0, atLimit.size() - 4);  // 16 MiB - 1 byte
  // The content is all zero bytes, which are valid UTF-8 for U+0000, so with one group less
  // nothing but the size could have refused it.
  EXPECT_EQ(decodeOsc52Payload(QByteArray::fromStdString(justFits)).error, Osc52Decoded::Error::none);
  // The same two payloads go through the emulator, where both kinds of excess must end in the same
  // log line and no write.
  for (const std::string* payload : {&over, &atLimit}) {
    Osc52Rig rig;
    DebugLog::Capture lines(rig.log);
    rig.terminal.write(QString::fromLatin1("\x1b]52;c;") + QString::fromStdString(*payload) + "\x07");
    EXPECT_TRUE(rig.board.writes.empty());
    EXPECT_TRUE(lines.contains("[KorvaneTerminal] Rejected oversized OSC 52 payload"));
  }
  // Far beyond the cap the emulator drops the content while it is collected.
  Osc52Rig rig;
  DebugLog::Capture lines(rig.log);
  // Thirty chunks of 1,048,576 characters make 31,457,280, well past the cap of 22,369,624.
  std::string chunk(1 << 20, 'A');
  // The sequence arrives in 32 separate writes, so the parser has to carry its state, and the fact
  // that the cap was passed, from one write to the next until the terminator.
  rig.terminal.engine().write("\x1b]52;c;");
  for (int i = 0; i < 30; ++i) rig.terminal.engine().write(chunk);
  rig.terminal.engine().write("\x07");
  EXPECT_TRUE(rig.board.writes.empty());
  EXPECT_TRUE(lines.contains("[KorvaneTerminal] Rejected oversized OSC 52 payload"));
}

// The decoder against python3's strict Base64 and UTF-8 over edge cases and random
// payloads drawn from the Base64 alphabet and a few strays.
TEST(TerminalClipboardRulesTest, DecoderAgreesWithPythonsStrictDecoding) {
  // The fixed cases cover wrong or misplaced padding, strays such as a newline, the URL alphabet
  // ("aGk-", "aGk_") and bad UTF-8 under good Base64: "wIA=" is C0 80, an overlong form, "7aCA" is
  // a surrogate, and "4oI=" is E2 82, a character cut short. "YW==" has spare bits that are not
  // zero.
  std::vector<std::string> payloads = {"", "=", "==", "A", "AA", "AA=", "AA==", "AAA=", "AAAA", "aGk=", "aGk",
                                       "aGk==", "a=Gk", "aG=k", "aGk=aGk=", "aGk=\n", " aGk=", "aG k=", "aGk-",
                                       "aGk_", "8J+YgA==", "8J-YgA==", "7aCA", "wIA=", "/w==", "4oKs", "4oI=",
                                       "AAA\x80", "////", "+/+/", "YQ=\x3d", "YW=="};
  // The fixed seed draws the same payloads in each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int i = 0; i < 400; ++i) {
    std::string p;
    // Lengths from 0 to 23 cover all four remainders modulo 4.
    int n = int(rng() % 24);
    for (int k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
    // About one payload in five becomes proper Base64 of 1 to 12 copies of one byte. Below 0x80
    // that is plain text; from 0x80 up a repeated byte is not valid UTF-8, so both outcomes of the
    // second stage are met.
    if (rng() % 5 == 0) p = QByteArray::fromStdString(std::string(1 + rng() % 12, char(rng()))).toBase64().toStdString();
    // Overwrites one character with a stray. The index stays below 6, which keeps the literal's
    // closing NUL out of the draw.
    if (rng() % 7 == 0 && !p.empty()) p[rng() % p.size()] = " -_.\x80\xff"[rng() % 6];
    payloads.push_back(p);
  }
  QJsonArray input;
  // Sent as hex because the payloads contain bytes such as 0x80 that would not survive as JSON
  // text unchanged.
  for (const auto& p : payloads) input.append(QString::fromLatin1(QByteArray::fromStdString(p).toHex()));
  // validate=True makes Python refuse characters outside the alphabet instead of skipping them. A
  // failure becomes null, so the answers keep the order and number of the inputs.
  const char* script = R"(
import base64, binascii, json, sys
out = []
for h in json.load(sys.stdin):
    p = bytes.fromhex(h)
    try:
        out.append(base64.b64decode(p, validate=True).decode('utf-8', 'strict').encode('utf-8').hex())
    except (binascii.Error, UnicodeDecodeError, ValueError):
        out.append(None)
json.dump(out, sys.stdout)
)";
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON, {"-c", script});
  ASSERT_TRUE(py.waitForStarted(60000));
  py.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
  // json.load reads to the end of its input, so without this the script would wait until the
  // time-out below.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(60000));
  QJsonArray expected = QJsonDocument::fromJson(py.readAllStandardOutput()).array();
  // A script that crashed leaves no valid JSON and thus an empty array. The size check stops here
  // and shows Python's error output.
  ASSERT_EQ(expected.size(), qsizetype(payloads.size())) << py.readAllStandardError().toStdString();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Osc52Decoded d = decodeOsc52Payload(QByteArray::fromStdString(payloads[i]));
    QJsonValue e = expected[qsizetype(i)];
    if (e.isNull()) {
      // The error must be malformed and not oversized, since these payloads are far below the cap.
      EXPECT_EQ(d.error, Osc52Decoded::Error::malformed) << ::testing::PrintToString(payloads[i]);
    } else {
      ASSERT_EQ(d.error, Osc52Decoded::Error::none) << ::testing::PrintToString(payloads[i]);
      // Compared as hex of the UTF-8 bytes, so that zero bytes and control characters count and
      // can be read in a failure message.
      EXPECT_EQ(d.text.toUtf8().toHex(), e.toString().toLatin1()) << ::testing::PrintToString(payloads[i]);
    }
  }
}

// Permission is worked out anew for each request, so a change of the option, of the session's
// switch or of the handler takes effect on the next write without rebuilding the model.
TEST(TerminalClipboardRulesTest, TheModelAsksTheOptionAndTheSessionAtEveryRequest) {
  DebugLog log;
  SpyClipboard board;
  QString option = "Y";
  bool sessionAllows = true;
  TerminalModelEnv env;
  env.log = &log;
  env.clipboard = &board;
  // Both hooks capture by reference, which lets the assignments below reach the model.
  env.clipboardOption = [&] { return option; };
  env.sessionAllowsClipboard = [&] { return sessionAllows; };
  TerminalModel model("peer", QUuid::createUuid(), 1, std::move(env));
  std::vector<QString> blocked;
  // Encodes the text and writes it straight into the emulator, as if the remote program had
  // printed the sequence.
  auto request = [&](const char* text) {
    model.terminal().write(QString("\x1b]52;c;") + QString::fromLatin1(QByteArray(text).toBase64()) + "\x07");
    QCoreApplication::processEvents();
  };
  request("one");
  sessionAllows = false;  // the session's switch refuses even with "Y"
  request("two");
  sessionAllows = true;
  option = "";  // unset, and nobody to ask: refused
  request("three");
  // Setting the handler is what gives the model someone to ask: "three" was refused with the same
  // empty option, and "four" is now held.
  model.onClipboardWriteBlocked = [&](const QString& t) { blocked.push_back(t); };
  request("four");
  option = "N";
  request("five");
  // Of five requests one is written and one held; "two", "three" and "five" leave no trace in
  // either list.
  EXPECT_EQ(board.writes, std::vector<QString>{"one"});
  EXPECT_EQ(blocked, std::vector<QString>{"four"});
}

TEST(TerminalClipboardRulesTest, ANoticeWriteStoresConsentOnlyAfterTheTextArrived) {
  SpyClipboard board;
  DebugLog log;
  std::vector<std::string> steps;
  auto store = [&]() -> QCoro::Task<> {
    // Notes how many writes had arrived when consent was stored. A store that ran too early would
    // read "store after 0 writes".
    steps.push_back("store after " + std::to_string(board.writes.size()) + " writes");
    co_return;
  };
  // A canWrite that no longer holds stops the call before the clipboard is touched and before
  // consent is stored.
  EXPECT_FALSE(run(completeTerminalClipboardWrite([] { return false; }, "a", store, &log, &board)));
  EXPECT_TRUE(board.writes.empty());
  board.fail = true;
  EXPECT_FALSE(run(completeTerminalClipboardWrite([] { return true; }, "b", store, &log, &board)));
  EXPECT_TRUE(steps.empty());
  board.fail = false;
  EXPECT_TRUE(run(completeTerminalClipboardWrite([] { return true; }, "c", store, &log, &board)));
  // The manual copy has no consent to store, so an empty onAllowed must be accepted and the text
  // still written.
  EXPECT_TRUE(run(completeTerminalClipboardWrite([] { return true; }, "d", nullptr, &log, &board)));
  EXPECT_EQ(board.writes, (std::vector<QString>{"c", "d"}));
  EXPECT_EQ(steps, std::vector<std::string>{"store after 1 writes"});
}

TEST(TerminalClipboardRulesTest, TheCoordinatorShowsOneNoticeAndActsOnce) {
  TerminalClipboardNoticeCoordinator c;
  int notices = 0;
  // Counts change notifications, because listeners should hear of changes in the action or the
  // visibility but not of a text being replaced.
  c.addListener([&] { ++notices; });
  const TerminalClipboardSource tab1{"peer", "peer_1", 1}, tab2{"peer", "peer_2", 2};
  auto all = [](const TerminalClipboardSource&) { return true; };
  // Refused: the window cannot write for the source, or the option is neither "" nor "Y".
  EXPECT_FALSE(c.recordBlocked([](const TerminalClipboardSource&) { return false; }, "", tab1, "x"));
  EXPECT_FALSE(c.recordBlocked(all, "N", tab1, "x"));
  EXPECT_FALSE(c.isVisible());
  // Two tabs in a row: one notice, acting on the second text, with the first's labels.
  auto shown = c.recordBlocked(all, "", tab1, "first");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->askPermission);
  // None is returned because the visible notice took the request over; the caller must not show a
  // second one.
  EXPECT_FALSE(c.recordBlocked(all, "Y", tab2, "second"));
  ASSERT_TRUE(c.currentRequest());
  EXPECT_EQ(c.currentRequest()->text, "second");
  // The question stays as it was first shown, although the option is "Y" by now.
  EXPECT_TRUE(c.currentRequest()->askPermission);
  // The request now belongs to the second tab, so the first can no longer find it as its own.
  EXPECT_FALSE(c.currentForSource(tab1));
  EXPECT_TRUE(c.currentForSource(tab2));
  EXPECT_EQ(notices, 0);
  EXPECT_TRUE(c.buttonsEnabled());
  // An answer claims the request once; a write meanwhile is dropped.
  auto claimed = c.claimCurrentAction();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->text, "second");
  // A second click while the first answer is being carried out gets nothing, so one notice cannot
  // write twice.
  EXPECT_FALSE(c.claimCurrentAction());
  EXPECT_FALSE(c.buttonsEnabled());
  EXPECT_FALSE(c.recordBlocked(all, "", tab1, "during"));
  EXPECT_EQ(c.currentRequest()->text, "second");
  c.releaseAction();
  c.releaseAction();
  // The claim and the two releases together tell the listeners of two changes, not three.
  EXPECT_EQ(notices, 2);
  EXPECT_TRUE(c.buttonsEnabled());
  // Closing disables the buttons at once while the notice is still there; clear() then removes it.
  // With nothing shown, beginClose() returns false, as checked below.
  EXPECT_TRUE(c.beginClose());
  EXPECT_FALSE(c.buttonsEnabled());
  c.clear();
  EXPECT_FALSE(c.isVisible());
  EXPECT_FALSE(c.currentRequest());
  EXPECT_FALSE(c.beginClose());
  EXPECT_EQ(notices, 3);
  // Shown for "Y" after a failed write: a manual copy, not a question.
  auto manual = c.recordBlocked(all, "Y", tab2, "copy me");
  ASSERT_TRUE(manual);
  EXPECT_FALSE(manual->askPermission);
}

}  // namespace
}  // namespace korvane
