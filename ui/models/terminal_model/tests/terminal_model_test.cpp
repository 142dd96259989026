// The terminal model on a virtual clock with a scripted core: the field readers, routing,
// decoding of "data", the pre-view buffer, replay muting, resizes, opening and closing with
// their time-outs, input typed before the shell is open, restore of kept shells, disposal.
#include <QProcess>

#include <gtest/gtest.h>

#include <coroutine>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "models/terminal_model/terminal_model.hpp"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// A core call that ends when the test says so (or at once).
struct Gate {
  bool done = false;
  std::exception_ptr error;
  // At most one coroutine can wait on a gate, because a second await would overwrite this handle.
  std::coroutine_handle<> waiter;
  // Ending a gate twice is harmless: the second call returns before it touches the error or the
  // waiter. That lets releaseAll() run over calls that have already ended.
  void finish(std::exception_ptr e = {}) {
    if (done) return;
    done = true;
    error = std::move(e);
    // The handle is taken out before the resume, and `done` is already set, so the resumed
    // coroutine sees a finished gate. It runs inside finish(), up to its next suspension, which is
    // why the tests can check results right after this call.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

// A plain pointer, awaited by name (GCC 12 destroys a temporary awaiter twice).
struct GateAwait {
  Gate* gate;
  bool await_ready() const noexcept { return gate->done; }
  void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
  void await_resume() const {
    // The stored error surfaces in the awaiting coroutine, so a gate ended with an exception looks
    // to the model like a core call that failed.
    if (gate->error) std::rethrow_exception(gate->error);
  }
};

// The pointer is taken by value so that the coroutine frame shares ownership of the gate. A test
// may clear the recorded calls while this is suspended, and the raw pointer in the awaiter stays
// valid.
QCoro::Task<> awaitGate(std::shared_ptr<Gate> g) {
  GateAwait awaiter{g.get()};
  co_await awaiter;
}

// One recorded core call. Fields that a kind of call does not use stay zero or empty, such as the
// grid size of an "input" call.
struct Call {
  std::string name;
  int32_t terminalId = 0;
  uint32_t rows = 0, cols = 0;
  std::string data;
  std::shared_ptr<Gate> gate;
};

// The core's terminal calls, recorded; each ends at once unless `hold` is set.
struct FakeCore {
  std::vector<Call> calls;
  bool hold = false;
  std::string failWith;

  // This is a plain function, so the call is recorded before the caller gets a task to await.
  // Without `hold` the gate is finished first and awaitGate() never suspends. `failWith` is read
  // just in that case; a held call fails only if the test passes an exception to finish().
  QCoro::Task<> call(Call c) {
    auto g = std::make_shared<Gate>();
    c.gate = g;
    calls.push_back(c);
    if (!hold) g->finish(failWith.empty() ? std::exception_ptr() : std::make_exception_ptr(std::runtime_error(failWith)));
    return awaitGate(g);
  }
  // The callbacks capture this object, so it has to outlive the models built from them. The
  // session id is dropped, since no test looks at it.
  TerminalCalls bind() {
    TerminalCalls t;
    t.open = [this](QUuid, int32_t id, uint32_t rows, uint32_t cols) { return call({"open", id, rows, cols, {}, {}}); };
    t.sendInput = [this](QUuid, int32_t id, std::string data) { return call({"input", id, 0, 0, data, {}}); };
    t.resize = [this](QUuid, int32_t id, uint32_t rows, uint32_t cols) { return call({"resize", id, rows, cols, {}, {}}); };
    t.close = [this](QUuid, int32_t id) { return call({"close", id, 0, 0, {}, {}}); };
    return t;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
  // Gives the payloads in the order they were sent, failed sends included. Models of the same test
  // share one core, so input from an earlier model stays in the list until `calls` is cleared.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.name == "input") out.push_back(c.data);
    return out;
  }
  // Ends the calls still held, so no coroutine is left waiting.
  void releaseAll() {
    for (auto& c : calls) c.gate->finish();
  }
};

// Builds models without a session, on a fake core, a virtual clock and a hand-driven frame queue.
// Time passes and frames are drawn only when a test asks for it, so both sides of a time-out or of
// the first frame can be checked exactly.
class TerminalModelTest : public ::testing::Test {
 protected:
  void SetUp() override { model_ = make(1); }
  // The model goes first and the held calls end afterwards, so coroutines resumed here find their
  // model gone instead of running on into a new core call.
  void TearDown() override {
    model_.reset();
    core_.releaseAll();
  }

  // Models made here share the core, the clock, the log and the frame queue. Tests that swap in a
  // second model therefore still see the calls and callbacks of the first.
  std::unique_ptr<TerminalModel> make(int32_t id) {
    TerminalModelEnv env;
    env.calls = core_.bind();
    env.timers = &timers_;
    env.log = &log_;
    env.isRegistered = [this](int32_t i) { return registered_.count(i) != 0; };
    env.callOwnWindow = [this](const std::string& m, const std::string& a) { windowCalls_.push_back({m, a}); };
    env.dismissDialogs = [this] { ++dismissed_; };
    // Callbacks are queued instead of run, which keeps a model in its state before the view is
    // ready until frame() is called.
    env.afterNextFrame = [this](std::function<void()> fn) { frames_.push_back(std::move(fn)); };
    return std::make_unique<TerminalModel>("peer-9", QUuid::createUuid(), id, std::move(env));
  }
  void frame() {
    // The queue is moved out before it runs, so a callback that asks for another frame adds to an
    // empty list and waits for the next frame() instead of changing the list being walked.
    auto f = std::move(frames_);
    frames_.clear();
    for (auto& fn : f) fn();
  }
  // The view lays out its grid and draws its first frame.
  void showView(int cols = 80, int rows = 24) {
    // The cell size of 8x16 matters: a resize with a zero pixel size is ignored and would not
    // schedule the frame callback that makes the view ready.
    model_->terminal().resize(cols, rows, 8, 16);
    frame();
    ASSERT_TRUE(model_->isViewReady());
  }
  void respond(Json e) {
    // Fills in terminal 1, the id of the model made in SetUp(), but keeps an id the test gave, so
    // events for other terminals can go through here too.
    if (!e.contains("terminal_id")) e["terminal_id"] = 1;
    model_->handleTerminalResponse(e);
  }
  void open(Json extra = Json::object()) {
    Json e = {{"type", "opened"}, {"success", true}, {"message", "ok"}};
    // Extra fields replace the defaults of the same name, so a test can swap the "ok" message for
    // another one.
    for (auto& [k, v] : extra.items()) e[k] = v;
    respond(e);
  }
  static std::string b64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
  }
  QString screen() const { return model_->terminal().lines().join("\n"); }

  // Members are destroyed in reverse order, so the model, declared last, goes before the core,
  // clock and log it points to.
  FakeCore core_;
  VirtualTimerService timers_;
  DebugLog log_;
  std::set<int32_t> registered_;
  std::vector<std::pair<std::string, std::string>> windowCalls_;
  std::vector<std::function<void()>> frames_;
  int dismissed_ = 0;
  std::unique_ptr<TerminalModel> model_;
};

TEST_F(TerminalModelTest, FieldReadersTakeIntegersDecimalTextsAndFallBackWithALog) {
  struct Case {
    Json event;
    int32_t id;
    const char* log;
  } cases[] = {
      {{{"terminal_id", 7}}, 7, nullptr},
      {{{"terminal_id", "7"}}, 7, nullptr},
      {{{"terminal_id", "-3"}}, -3, nullptr},
      {Json::object(), 0, "[TerminalModel] Event does not contain terminal_id"},
      {{{"terminal_id", "abc"}}, 0, "[TerminalModel] Failed to parse terminal_id as integer: abc. Expected a numeric string."},
      {{{"terminal_id", "99999999999"}}, 0, "[TerminalModel] Failed to parse terminal_id as integer: 99999999999"},
      {{{"terminal_id", 7.5}}, 0, "[TerminalModel] Unexpected terminal_id type: number, value: 7.5. Expected int or String."},
      {{{"terminal_id", false}}, 0, "[TerminalModel] Unexpected terminal_id type: boolean, value: false. Expected int or String."},
      {{{"terminal_id", Json::array({1})}}, 0, "[TerminalModel] Unexpected terminal_id type: array, value: [1]"},
  };
  for (const Case& c : cases) {
    DebugLog::Capture cap(log_);
    EXPECT_EQ(TerminalModel::getTerminalIdFromEvt(c.event, &log_), c.id) << c.event.dump();
    // A null `log` means that the reader must stay silent, so a good value that logs something
    // fails the test as well.
    if (c.log)
      EXPECT_TRUE(cap.contains(c.log)) << c.event.dump();
    else
      EXPECT_TRUE(cap.lines().empty()) << c.event.dump();
  }
  DebugLog::Capture cap(log_);
  EXPECT_EQ(TerminalModel::getExitCodeFromEvt({{"exit_code", "3"}}, &log_), 3);
  EXPECT_EQ(TerminalModel::getExitCodeFromEvt(Json::object(), &log_), 0);
  EXPECT_TRUE(cap.contains("[TerminalModel] Event does not contain exit_code"));

  // Text counts as true when it spells "true" in any of the tried letter cases; "yes" is false.
  // The number 1 is not taken as true but logged as a wrong type.
  struct SuccessCase {
    Json event;
    bool success;
    const char* log;
  } successes[] = {
      {{{"success", true}}, true, nullptr},
      {{{"success", "TRUE"}}, true, nullptr},
      {{{"success", "True"}}, true, nullptr},
      {{{"success", "yes"}}, false, nullptr},
      {{{"success", false}}, false, nullptr},
      {Json::object(), false, "[TerminalModel] Event does not contain success"},
      {{{"success", 1}}, false, "[TerminalModel] Unexpected success type: number, value: 1. Expected bool or String."},
  };
  for (const SuccessCase& c : successes) {
    DebugLog::Capture sc(log_);
    EXPECT_EQ(TerminalModel::getSuccessFromEvt(c.event, &log_), c.success) << c.event.dump();
    if (c.log) {
      EXPECT_TRUE(sc.contains(c.log)) << c.event.dump();
    }
  }
}

TEST_F(TerminalModelTest, ResponsesForOtherTerminalsLeaveTheModelAlone) {
  showView();
  DebugLog::Capture cap(log_);
  respond({{"type", "opened"}, {"success", true}, {"terminal_id", 3}});
  // The id is given as text here: routing has to compare the parsed number, so "3" is foreign to
  // terminal 1 just as 3 is.
  respond({{"type", "data"}, {"data", b64("nope")}, {"terminal_id", "3"}});
  EXPECT_FALSE(model_->isOpened());
  EXPECT_FALSE(screen().contains("nope"));
  EXPECT_TRUE(cap.contains("[TerminalModel] Ignoring event for terminal 3 (not mine)"));
  // Without an id the event is for terminal 0.
  auto zero = make(0);
  // Calls the model directly, because respond() would add the id 1 and hide the missing field.
  zero->handleTerminalResponse({{"type", "opened"}, {"success", true}});
  EXPECT_TRUE(zero->isOpened());
  zero->handleTerminalResponse({{"type", "unknown"}});
  EXPECT_TRUE(zero->isOpened());
}

// Python's own decoder is the reference for replacement characters.
QString pythonLossyUtf8(const std::string& bytes) {
  testing::app();
  QProcess p;
  p.start(KORVANE_SYSTEM_PYTHON, {"-c", "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]).decode('utf-8', 'replace').encode('utf-8'))",
                                  QString::fromLatin1(QByteArray::fromStdString(bytes).toHex())});
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

TEST_F(TerminalModelTest, DataIsDecodedWithOneStatefulDecoderAndUndecodableTextIsShownAsIs) {
  showView();
  open();
  // The space, "!" and "*" are outside the base64 alphabet, so decoding fails and the text itself
  // is written.
  respond({{"type", "data"}, {"data", "not base64!*"}});
  EXPECT_TRUE(screen().contains("not base64!*"));
  // Three kinds of bad input: a byte that UTF-8 never uses, a lead byte followed by "(" which must
  // itself survive, and an encoded surrogate. The literals are split before "b" and "f" because
  // those letters would otherwise be read as part of the hex escape.
  for (std::string bad : {std::string("a\xff" "b"), std::string("c\xc3(d"), std::string("e\xed\xa0\x80" "f")}) {
    respond({{"type", "data"}, {"data", b64("\r\n" + bad)}});
    EXPECT_TRUE(screen().contains(pythonLossyUtf8(bad))) << bad;
  }
  // A character cut between two events stays whole; so does one cut in a byte list.
  std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac";
  // The two characters take three bytes each. The first event carries the whole first one and one
  // byte of the second; the next brings the missing two bytes and "y".
  respond({{"type", "data"}, {"data", b64("\r\nx" + cjk.substr(0, 4))}});
  respond({{"type", "data"}, {"data", b64(cjk.substr(4) + "y")}});
  // After the line break come two bytes of a four-byte character. The next list supplies 0x98 and
  // 0x80 to complete it, and 0x21 is the "!".
  respond({{"type", "data"}, {"data", Json::array({0x0d, 0x0a, 0xf0, 0x9f})}});
  respond({{"type", "data"}, {"data", Json::array({0x98, 0x80, 0x21})}});
  EXPECT_TRUE(screen().contains(QString::fromUtf8("x日本y")));
  EXPECT_TRUE(screen().contains(QString::fromUtf8("😀!")));
  // A shell that ends in the middle of a character leaves one replacement character.
  respond({{"type", "data"}, {"data", b64("\r\nz\xe6\x97")}});
  // Closing has to flush the decoder, since the third byte of the character will never come.
  respond({{"type", "closed"}, {"exit_code", 0}});
  EXPECT_TRUE(screen().contains(QString("z") + pythonLossyUtf8("\xe6\x97")));
  // Makes sure that no capital Z is on the screen yet, so the later checks can use it as a marker.
  EXPECT_FALSE(screen().contains(QString("Z")));

  // So does one whose model is disposed before the rest arrives; the decoder starts empty
  // for nothing after it.
  open();
  respond({{"type", "data"}, {"data", b64("\r\nZ\xf0\x9f\x98")}});
  // Three of the four bytes have arrived, so the decoder still holds them back and no replacement
  // character may show yet.
  EXPECT_FALSE(screen().contains(QString("Z") + pythonLossyUtf8("\xf0\x9f\x98")));
  model_->dispose();
  const QString disposed = screen();
  EXPECT_TRUE(disposed.contains(QString("Z") + pythonLossyUtf8("\xf0\x9f\x98"))) << disposed.toStdString();
  // A second disposal must not flush again, which would add another replacement character to the
  // screen.
  model_->dispose();
  EXPECT_EQ(screen(), disposed);
}

// A byte list is taken whole or not at all. The bad entries follow valid ones such as 104, and the
// unchanged screen at the end proves that the valid start was not written either.
TEST_F(TerminalModelTest, OddDataIsLoggedAndNothingIsWritten) {
  showView();
  open();
  QString before = screen();
  struct Case {
    Json data;
    const char* log;
  } cases[] = {
      {Json::array({104, 105, 256}), "[TerminalModel] Failed to process terminal data: "},
      {Json::array({104, "i"}), "[TerminalModel] Failed to process terminal data: "},
      {Json::array({104, -1}), "[TerminalModel] Failed to process terminal data: "},
      {Json::array({104, 1.5}), "[TerminalModel] Failed to process terminal data: "},
      {Json::object({{"a", 1}}), "[TerminalModel] Unknown data type: object"},
      {nullptr, "[TerminalModel] Unknown data type: null"},
      {42, "[TerminalModel] Unknown data type: number"},
  };
  for (const Case& c : cases) {
    DebugLog::Capture cap(log_);
    respond({{"type", "data"}, {"data", c.data}});
    EXPECT_TRUE(cap.contains(c.log)) << c.data.dump();
  }
  respond({{"type", "data"}});  // no data: nothing
  EXPECT_EQ(screen(), before);
}

TEST_F(TerminalModelTest, OutputBeforeTheViewIsReadyKeepsTheNewest8192Characters) {
  // A single chunk above the limit is cut at its front. The line break at the end survives, and
  // exactly 8192 characters remain.
  model_->handleTerminalResponse({{"type", "error"}, {"terminal_id", 1}, {"message", std::string(10'000, 'a')}});
  ASSERT_EQ(model_->outputBuffer().size(), 1);
  EXPECT_EQ(model_->bufferedChars(), 8192);
  EXPECT_TRUE(model_->outputBuffer().front().endsWith("\r\n"));
  EXPECT_EQ(model_->outputBuffer().front().size(), 8192);

  // After the swap the helpers act on the fresh model, while the old one lives on in `m` until the
  // test ends.
  auto m = make(1);
  std::swap(m, model_);
  respond({{"type", "error"}, {"message", std::string(5000 - 20, 'b')}});  // 5000 characters with the frame
  // 5000 + 4000 = 9000 characters exceed 8192. The older chunk is dropped as a whole, not trimmed
  // by the 808 characters too many, so one chunk of 4000 is left.
  respond({{"type", "error"}, {"message", std::string(4000 - 20, 'c')}});
  ASSERT_EQ(model_->outputBuffer().size(), 1);
  EXPECT_EQ(model_->bufferedChars(), 4000);
  EXPECT_TRUE(model_->outputBuffer().front().contains("ccc"));
  DebugLog::Capture cap(log_);
  showView();
  EXPECT_TRUE(cap.contains("[TerminalModel] Flushing 4000 buffered chars (1 chunks)"));
  EXPECT_EQ(model_->bufferedChars(), 0);
  EXPECT_TRUE(screen().contains("Terminal error: ccc"));
}

TEST_F(TerminalModelTest, OnlyTheFirstDataAfterAReplayingOpenIsMuted) {
  // A replay is announced either by the flag or by the wording of the message, and both must mute
  // the first data.
  for (Json extra : {Json{{"replay_terminal_output", true}},
                     Json{{"message", "Reconnected to existing terminal with pending output"}}}) {
    // Called by hand to get a fresh model, because the previous one is already open and past its
    // first data. The recorded calls are cleared too, since the core is shared.
    SetUp();
    core_.calls.clear();
    showView();
    open(extra);
    // The escape sequence asks the terminal for its cursor position. The replayed text has to
    // appear, but the answer must not reach the shell, which would take it for typed input.
    respond({{"type", "data"}, {"data", b64("replayed\x1b[6n")}});
    EXPECT_TRUE(screen().contains("replayed"));
    EXPECT_TRUE(core_.inputs().empty());
    respond({{"type", "data"}, {"data", b64("\x1b[6n")}});
    // The same request is answered now. Row 1, column 9 follows from the eight characters of
    // "replayed", so muting held back the reply and not the effect on the screen.
    EXPECT_EQ(core_.inputs(), (std::vector<std::string>{"\x1b[1;9R"}));
  }
  // Muted chunks keep their flag while they wait for the view.
  SetUp();
  core_.calls.clear();
  open({{"replay_terminal_output", true}});
  // Both status requests are buffered before the view exists, the first as muted and the second
  // not. Flushing them gives a single reply, so the mute flag belongs to the chunk and not to the
  // moment it is written.
  respond({{"type", "data"}, {"data", b64("\x1b[5n")}});
  respond({{"type", "data"}, {"data", b64("\x1b[5n")}});
  showView();
  EXPECT_EQ(core_.inputs(), (std::vector<std::string>{"\x1b[0n"}));
}

TEST_F(TerminalModelTest, ResizesWithoutAPixelSizeAreIgnoredAndValidOnesReachAnOpenShell) {
  int resized = 0;
  model_->onResized = [&](int, int, int, int) { ++resized; };
  DebugLog::Capture cap(log_);
  // With a cell width of 0 the resize is dropped entirely: no hook runs and no frame is requested,
  // so the view does not become ready on a layout without a size.
  model_->terminal().resize(100, 30, 0, 18);
  EXPECT_TRUE(cap.contains("[TerminalModel] Invalid terminal dimensions: 100x30 (pixel: 0x18)"));
  EXPECT_EQ(resized, 0);
  EXPECT_TRUE(frames_.empty());
  model_->terminal().resize(100, 30, 9, 18);
  EXPECT_TRUE(cap.contains("[TerminalModel] Terminal resized to 100x30 (pixel: 9x18)"));
  EXPECT_EQ(resized, 1);
  EXPECT_TRUE(core_.calls.empty());  // not open: the open carries the size
  open();
  model_->terminal().resize(120, 40, 9, 18);
  // The zero cell height makes this one invalid, which leaves a single "resize" call from the line
  // before.
  model_->terminal().resize(120, 40, 9, 0);
  ASSERT_EQ(core_.names(), (std::vector<std::string>{"resize"}));
  // The emulator takes columns first while the core takes rows first, so the two values must
  // change places on the way.
  EXPECT_EQ(core_.calls[0].rows, 40u);
  EXPECT_EQ(core_.calls[0].cols, 120u);
  // The failure has to end in the log; nothing awaits the resize that could receive the exception.
  core_.failWith = "gone";
  model_->terminal().resize(121, 40, 9, 18);
  EXPECT_TRUE(cap.contains("[TerminalModel] Error resizing terminal: gone"));
}

TEST_F(TerminalModelTest, OpeningCallsTheCoreOnceUnlessForcedAndTimesOutAfterFiveSeconds) {
  DebugLog::Capture cap(log_);
  // The task starts at once and the fake core answers at once, so the whole call is over when
  // detach() returns. No view has been laid out, so the size sent is the emulator's initial 80x24.
  detach(model_->openTerminal());
  ASSERT_EQ(core_.names(), (std::vector<std::string>{"open"}));
  EXPECT_EQ(core_.calls[0].rows, 24u);
  EXPECT_EQ(core_.calls[0].cols, 80u);
  EXPECT_TRUE(cap.contains("[TerminalModel] sessionOpenTerminal called successfully"));
  EXPECT_FALSE(model_->isOpened());  // only the response opens it
  open();
  detach(model_->openTerminal());
  EXPECT_EQ(core_.calls.size(), 1u);
  // The shell is already open, so the plain call before this made no core call; the forced one
  // does.
  detach(model_->openTerminal(true));
  EXPECT_EQ(core_.calls.size(), 2u);

  auto m = make(1);
  std::swap(m, model_);
  core_.hold = true;
  detach(model_->openTerminal());
  // One millisecond short of kOpenTimeoutMs nothing is written; the next advance reaches 5000. The
  // message then lands in the output buffer because this model has no view yet.
  timers_.advance(4999);
  EXPECT_EQ(model_->bufferedChars(), 0);
  timers_.advance(1);
  EXPECT_TRUE(cap.contains("[TerminalModel] Error calling sessionOpenTerminal: sessionOpenTerminal timed out after 5 seconds"));
  ASSERT_EQ(model_->outputBuffer().size(), 1);
  EXPECT_EQ(model_->outputBuffer().front(), "Failed to open terminal: Connection timeout\r\n");
  core_.releaseAll();  // a late answer changes nothing
  EXPECT_EQ(model_->outputBuffer().size(), 1);

  auto f = make(1);
  std::swap(f, model_);
  core_.hold = false;
  core_.failWith = "refused";
  detach(model_->openTerminal());
  EXPECT_TRUE(cap.contains("[TerminalModel] Error calling sessionOpenTerminal: refused"));
  // A refused call is just logged. The text in the terminal is reserved for the time-out.
  EXPECT_TRUE(model_->outputBuffer().isEmpty());
}

TEST_F(TerminalModelTest, ReadyDismissesTheDialogsAndOpensAgainAfterAReconnection) {
  model_->onReady();
  EXPECT_EQ(dismissed_, 1);
  EXPECT_EQ(core_.names(), (std::vector<std::string>{"open"}));
  open();
  // The model is open at this point, so a plain openTerminal() would do nothing. The second "open"
  // shows that onReady() forces it, which a reconnected session needs.
  model_->onReady();
  EXPECT_EQ(dismissed_, 2);
  EXPECT_EQ(core_.names(), (std::vector<std::string>{"open", "open"}));
}

TEST_F(TerminalModelTest, OpenedResponsesSetTheFlagOnlyOnSuccessAndAskForKeptShells) {
  showView();
  // The failure is given as text, which must be read as false and not as a present, non-empty
  // value.
  respond({{"type", "opened"}, {"success", "false"}, {"message", "denied"}});
  EXPECT_FALSE(model_->isOpened());
  EXPECT_TRUE(screen().contains("Failed to open terminal: denied"));
  // Both ids of the next event already have a model, so there is nothing to restore and the window
  // is not called.
  registered_ = {1, 2};
  open({{"persistent_sessions", {1, 2}}});
  EXPECT_TRUE(windowCalls_.empty());
  // Of the five entries, 1 and 2 are registered and "x" and 7.5 are not integers, so 5 is the one
  // shell left to restore.
  open({{"persistent_sessions", {1, "x", 2, 5, 7.5}}});
  ASSERT_EQ(windowCalls_.size(), 1u);
  EXPECT_EQ(windowCalls_[0].first, "restore_terminal_sessions");
  EXPECT_EQ(Json::parse(windowCalls_[0].second), Json::parse(R"({"peer_id":"peer-9","persistent_sessions":[5]})"));
}

TEST_F(TerminalModelTest, InputBeforeTheOpenIsSentInOrderAfterIt) {
  int notified = 0;
  model_->addListener([&] { ++notified; });
  showView();
  DebugLog::Capture cap(log_);
  model_->terminal().textInput("ls");
  model_->terminal().keyInput(TerminalKey::enter);
  model_->terminal().paste("pwd");
  EXPECT_TRUE(cap.contains("[TerminalModel] Terminal not opened yet, buffering input"));
  // Typed text arrives one character at a time and a paste as one piece; the buffer keeps these
  // units and their order.
  EXPECT_EQ(model_->inputBuffer(), (QStringList{"l", "s", "\r", "pwd"}));
  EXPECT_TRUE(core_.calls.empty());
  core_.hold = true;
  open();
  // One call at a time; what is typed meanwhile waits behind the buffered input.
  ASSERT_EQ(core_.inputs(), (std::vector<std::string>{"l"}));
  // The shell is open, but the buffered input is still being sent. Sending this directly would let
  // it overtake "s", "\r" and "pwd", so it has to queue.
  model_->terminal().textInput("!");
  EXPECT_EQ(notified, 0);
  // Five rounds for five payloads: ending the last call resumes the sender, which records the next
  // call before finish() returns. The listeners hear of the opening just once, after the queue is
  // empty.
  for (int i = 0; i < 5; ++i) core_.calls.back().gate->finish();
  EXPECT_EQ(core_.inputs(), (std::vector<std::string>{"l", "s", "\r", "pwd", "!"}));
  EXPECT_EQ(notified, 1);
  core_.hold = false;
  model_->terminal().textInput("?");
  EXPECT_EQ(core_.inputs().back(), "?");

  // A failing call is logged and the next one is sent.
  auto m = make(1);
  std::swap(m, model_);
  model_->terminal().textInput("ab");
  core_.failWith = "lost";
  open();
  EXPECT_TRUE(cap.contains("[TerminalModel] Error sending buffered input: lost"));
  // Six payloads came from the first model and "a" and "b" from this one. Failed calls are
  // recorded too, so the count of 8 shows that "b" was tried after "a" had failed.
  EXPECT_EQ(core_.inputs().size(), 8u);
}

TEST_F(TerminalModelTest, ClosedAndErrorResponsesAreWrittenIntoTheTerminal) {
  showView();
  open();
  int closed = 0, notified = 0;
  model_->onTerminalClosed = [&] { ++closed; };
  model_->addListener([&] { ++notified; });
  respond({{"type", "error"}, {"message", "boom"}});
  // An error without a message falls back to "Unknown error". Errors leave the shell open; the
  // "closed" event is what clears the flag, notifies and runs the hook.
  respond({{"type", "error"}});
  EXPECT_TRUE(model_->isOpened());
  respond({{"type", "closed"}, {"exit_code", "3"}});
  EXPECT_FALSE(model_->isOpened());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(notified, 1);
  QString s = screen();
  EXPECT_TRUE(s.contains("Terminal error: boom"));
  EXPECT_TRUE(s.contains("Terminal error: Unknown error"));
  EXPECT_TRUE(s.contains("Terminal closed with exit code: 3"));
}

TEST_F(TerminalModelTest, ClosingCallsTheCoreOnlyWhenOpenAndClearsTheFlagEvenAfterATimeOut) {
  int notified = 0;
  model_->addListener([&] { ++notified; });
  detach(model_->closeTerminal());
  EXPECT_TRUE(core_.calls.empty());
  EXPECT_EQ(notified, 0);

  DebugLog::Capture cap(log_);
  open();
  core_.calls.clear();
  // Opening has notified the listeners already, so the count starts again to measure the closing
  // alone.
  notified = 0;
  core_.hold = true;
  detach(model_->closeTerminal());
  ASSERT_EQ(core_.names(), (std::vector<std::string>{"close"}));
  timers_.advance(2999);
  // The flag stays set while the core has not answered. At 3000 ms the time-out clears it and
  // notifies, so a silent core cannot leave the model open.
  EXPECT_TRUE(model_->isOpened());
  timers_.advance(1);
  EXPECT_FALSE(model_->isOpened());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(cap.contains("[TerminalModel] Error calling sessionCloseTerminal: sessionCloseTerminal timed out after 3 seconds"));

  core_.hold = false;
  open();
  detach(model_->closeTerminal());
  EXPECT_FALSE(model_->isOpened());
  EXPECT_TRUE(cap.contains("[TerminalModel] sessionCloseTerminal called successfully"));
}

TEST_F(TerminalModelTest, DisposalDropsInputAndSurvivesCallsThatEndLater) {
  core_.hold = true;
  detach(model_->openTerminal());
  // The shell is not open yet, so this is buffered; disposal has to drop it instead of leaving it
  // to be sent by a later "opened" event.
  model_->terminal().textInput("a");
  model_->dispose();
  model_->dispose();
  EXPECT_TRUE(model_->isDisposed());
  EXPECT_TRUE(model_->inputBuffer().isEmpty());
  model_->terminal().textInput("b");
  respond({{"type", "opened"}, {"success", true}});
  EXPECT_FALSE(model_->isOpened());
  // Passes the 5000 ms open time-out on a disposed model, and then the held call ends as well.
  // Neither may lead to another core call.
  timers_.advance(10'000);
  core_.releaseAll();
  EXPECT_EQ(core_.names(), (std::vector<std::string>{"open"}));

  // The model goes while its open and close wait for the core.
  auto m = make(1);
  std::swap(m, model_);
  detach(model_->openTerminal());
  // The response makes the model open while its open call is still held. Without it
  // closeTerminal() would return without calling the core, and there would be no second waiting
  // coroutine.
  open();
  detach(model_->closeTerminal());
  // Two coroutines outlive their model here. The 10'000 ms pass both time-outs and releaseAll()
  // then ends both calls, so anything resumed must check the shared alive flag before it uses a
  // member.
  model_.reset();
  timers_.advance(10'000);
  core_.releaseAll();
  model_ = make(1);
}

}  // namespace
}  // namespace korvane
