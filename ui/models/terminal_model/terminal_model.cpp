/*
 * Connects one remote terminal of a session with its local emulator. Events from the core pass
 * through handleTerminalResponse, which decodes output and writes it to the emulator, or buffers
 * it until the view has a size. What the emulator sends goes the other way through handleInput,
 * and waits in a buffer until the core has reported the terminal as opened. Calls to the core are
 * coroutines, so code after an await tests a shared alive flag before it touches the model.
 * dispose() ends all of this for good, while a close leaves a model that can be opened again.
 */
#include "models/terminal_model/terminal_model.hpp"

#include <QByteArray>

#include <charconv>
#include <coroutine>
#include <stdexcept>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

const char* kPrefix = "[TerminalModel] ";

// The race between a core call and its time-out; the failure is kept as its text and
// whether the window closed.
struct TimeoutRace {
  bool done = false;
  bool failed = false;
  bool cancelled = false;
  std::string error;
  std::coroutine_handle<> waiter;
  Timer timer;

  void finish(bool f, std::string text, bool c = false) {
    // The first to finish decides. A call that ends after its time-out, or a time-out after the
    // call, returns here without changing the result.
    if (done) return;
    done = true;
    failed = f;
    cancelled = c;
    error = std::move(text);
    // The handle is taken out first so it can be resumed at most once. Resuming comes last because
    // the waiting coroutine may run to its end inside this call and give up its share of the race.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

// Turns the end of the call into a result in the race and lets no exception out, since it runs
// detached and nobody awaits it.
QCoro::Task<> runRacedCall(std::function<QCoro::Task<>()> call, std::shared_ptr<TimeoutRace> race) {
  bool failed = false, cancelled = false;
  std::string text;
  try {
    co_await call();
  } catch (const Cancelled& e) {
    // Kept as a flag of its own because the race stores failures as text, and withTimeout has to
    // throw Cancelled again.
    failed = cancelled = true;
    text = e.what();
  } catch (const std::exception& e) {
    failed = true;
    text = e.what();
  } catch (...) {
    failed = true;
    text = "unknown error";
  }
  // Stops the timer while the race is still open and before finish() resumes the waiter. If the
  // race is already done, the timer is what settled it.
  if (!race->done) race->timer.cancel();
  race->finish(failed, std::move(text), cancelled);
}

// Holds a plain pointer and is awaited as a named object: GCC 12 destroys a temporary
// awaiter of a co_await twice, which would drop a shared_ptr member one time too many.
struct RaceAwaiter {
  // Stays valid during the await because the frame of withTimeout holds a shared_ptr to the same
  // race.
  TimeoutRace* race;
  // A call that ended inside detach() has already settled the race. There is then no suspension,
  // which matters because no one would be left to resume it.
  bool await_ready() const noexcept { return race->done; }
  void await_suspend(std::coroutine_handle<> h) { race->waiter = h; }
  void await_resume() const noexcept {}
};

// Awaits the call at most `ms` of the service's clock; past that it throws
// std::runtime_error(message) and the call's late end changes nothing.
QCoro::Task<> withTimeout(TimerService& timers, int64_t ms, std::function<QCoro::Task<>()> call, std::string message) {
  auto race = std::make_shared<TimeoutRace>();
  // The race owns the timer and the timer owns this callback, so a shared_ptr in the callback
  // would keep all three alive in a circle.
  std::weak_ptr<TimeoutRace> weak = race;
  race->timer = singleShot(timers, ms, [weak, message] {
    if (auto r = weak.lock()) {
      r->timer.release();
      r->finish(true, message);
    }
  });
  // The runner holds its own share of the race, so a call that outlives the time-out still has
  // somewhere to report.
  detach(runRacedCall(std::move(call), race));
  RaceAwaiter awaiter{race.get()};
  co_await awaiter;
  // Cancelled keeps its type so a caller can tell a closed window from a failure. Other exceptions
  // come out as runtime_error with the original text.
  if (race->cancelled) throw Cancelled(race->error);
  if (race->failed) throw std::runtime_error(race->error);
}

QString errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromStdString(x.what());
  } catch (...) {
    return "unknown error";
  }
}

// A string comes out without quotes and anything else as compact JSON. The replace handler
// substitutes invalid UTF-8, where the default would throw.
QString jsonText(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void printLog(DebugLog* log, const QString& line) {
  if (log) log->print(line);
}

// An integer field as an integer or a decimal text; 0 with a log otherwise.
int32_t readIntField(const Json& event, const char* key, DebugLog* log) {
  auto it = event.is_object() ? event.find(key) : event.end();
  if (!event.is_object() || it == event.end()) {
    printLog(log, QString(kPrefix) + "Event does not contain " + key);
    return 0;
  }
  const Json& v = *it;
  auto unexpected = [&] {
    printLog(log, QString(kPrefix) + "Unexpected " + key + " type: " + QString::fromUtf8(v.type_name()) +
                      ", value: " + jsonText(v) + ". Expected int or String.");
    return 0;
  };
  if (v.is_number_integer()) {
    // Unsigned values are read as uint64_t first, so that one above the int64_t range cannot wrap
    // to a negative number. 3000000000 exceeds INT32_MAX and is reported, with 0 as the result.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > uint64_t(INT32_MAX)) return unexpected();
      return int32_t(u);
    }
    auto i = v.get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return unexpected();
    return int32_t(i);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::string_view t = s;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    // from_chars accepts a minus but no plus, so the plus is removed here: " +7 " reads as 7.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int32_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be used up, so "12abc" fails although 12 was parsed. A number too large
    // for int32_t fails through r.ec.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      printLog(log, QString(kPrefix) + "Failed to parse " + key + " as integer: " + QString::fromStdString(s) +
                        ". Expected a numeric string.");
      return 0;
    }
    return n;
  }
  return unexpected();
}

// Length of an incomplete but so far valid UTF-8 sequence at the end of `b` (0 to 3).
int incompleteTail(const QByteArray& b) {
  // Walks back over at most three bytes to find the lead byte of the last character. For a buffer
  // ending in E2 82, the 82 is a continuation byte, E2 needs three bytes and two are there, so the
  // result is 2. Once AC has followed, three of three are present and the result is 0.
  const auto n = b.size();
  for (int back = 1; back <= 3 && back <= n; ++back) {
    auto c = uint8_t(b[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // Bytes that cannot start a character, such as C0, C1 or F5, get 0 and are not held back.
    int need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (need == 0 || back >= need) return 0;
    // The second byte's range of E0, ED, F0 and F4 decides whether the start is valid.
    if (back >= 2) {
      // ED A0, for example, cannot become valid whatever follows. Holding it would only delay its
      // replacement character.
      auto c2 = uint8_t(b[n - back + 1]);
      if ((c == 0xE0 && c2 < 0xA0) || (c == 0xED && c2 > 0x9F) || (c == 0xF0 && c2 < 0x90) ||
          (c == 0xF4 && c2 > 0x8F))
        return 0;
    }
    return back;
  }
  // Reached when the buffer is empty or the bytes looked at are all continuation bytes without a
  // lead.
  return 0;
}

QCoro::Task<> openOn(bridge::KorvaneImpl& b, QUuid s, int32_t id, uint32_t rows, uint32_t cols) {
  co_await b.sessionOpenTerminal(s, id, rows, cols);
}
// The text is taken by value so that the coroutine's frame owns it for as long as the call is
// awaited.
QCoro::Task<> inputOn(bridge::KorvaneImpl& b, QUuid s, int32_t id, std::string data) {
  co_await b.sessionSendTerminalInput(s, id, data);
}
QCoro::Task<> resizeOn(bridge::KorvaneImpl& b, QUuid s, int32_t id, uint32_t rows, uint32_t cols) {
  co_await b.sessionResizeTerminal(s, id, rows, cols);
}
QCoro::Task<> closeOn(bridge::KorvaneImpl& b, QUuid s, int32_t id) { co_await b.sessionCloseTerminal(s, id); }

}  // namespace

TerminalCalls TerminalCalls::of(bridge::KorvaneImpl& bind) {
  // The functions outlive this call and keep a plain pointer, so the bridge object has to live at
  // least as long as the returned TerminalCalls.
  bridge::KorvaneImpl* b = &bind;
  TerminalCalls t;
  t.open = [b](QUuid s, int32_t id, uint32_t rows, uint32_t cols) { return openOn(*b, s, id, rows, cols); };
  t.sendInput = [b](QUuid s, int32_t id, std::string data) { return inputOn(*b, s, id, std::move(data)); };
  t.resize = [b](QUuid s, int32_t id, uint32_t rows, uint32_t cols) { return resizeOn(*b, s, id, rows, cols); };
  t.close = [b](QUuid s, int32_t id) { return closeOn(*b, s, id); };
  return t;
}

TerminalModel::TerminalModel(FFI& session, int32_t terminalId, TerminalModelEnv env)
    : TerminalModel(session.peerId(), session.sessionId(), terminalId, std::move(env)) {
  session_ = &session;
  // A hook supplied by the caller takes precedence. The one made here keeps a pointer to the
  // session, so the session has to outlive the model.
  if (!env_.sessionAllowsClipboard) {
    // Absent counts as granted.
    env_.sessionAllowsClipboard = [s = &session] {
      const auto& permissions = s->ffiModel().permissions;
      auto it = permissions.find("clipboard");
      return it == permissions.end() || it->second;
    };
  }
}

// Evaluated afresh at each request. Having a handler in onClipboardWriteBlocked is what counts as
// someone to ask; a missing option hook reads as unset and a missing session hook as permission
// granted.
TerminalClipboardWritePermission TerminalModel::clipboardWritePermission() const {
  QString option = env_.clipboardOption ? env_.clipboardOption() : QString();
  bool sessionAllows = env_.sessionAllowsClipboard ? env_.sessionAllowsClipboard() : true;
  return terminalClipboardWritePermission(option, bool(onClipboardWriteBlocked), sessionAllows);
}

TerminalModel::TerminalModel(std::string peerId, QUuid sessionId, int32_t terminalId, TerminalModelEnv env)
    : peerId_(std::move(peerId)), sessionId_(sessionId), terminalId_(terminalId), env_(std::move(env)),
      alive_(std::make_shared<bool>(true)) {
  // After these two blocks the timer service and the log are set, which is why the rest of the
  // class uses them without a null test.
  if (!env_.timers) {
    ownTimers_ = std::make_unique<QtTimerService>();
    env_.timers = ownTimers_.get();
  }
  if (!env_.log) {
    ownLog_ = std::make_unique<DebugLog>();
    env_.log = ownLog_.get();
  }
  terminal_ = std::make_unique<KorvaneTerminal>();
  terminalController_ = std::make_unique<TerminalController>();
  terminal_->onOutput = [this](const QString& text) {
    // While muted output is written, the emulator's answers to queries in it are dropped.
    // Otherwise replayed output would make it send stale replies to the shell as if they were
    // typed.
    if (mutingReplies_) return;
    handleInput(text);
  };
  terminal_->onResize = [this](int cols, int rows, int w, int h) { handleResize(cols, rows, w, h); };
  terminal_->log = env_.log;
  terminal_->clipboard = env_.clipboard;
  terminal_->resolveClipboardWritePermission = [this] { return clipboardWritePermission(); };
  // The model's own hooks are looked up when the text arrives, so they can be set or replaced
  // after construction.
  terminal_->onClipboardWriteBlocked = [this](const QString& text) {
    if (onClipboardWriteBlocked) onClipboardWriteBlocked(text);
  };
  terminal_->onClipboardWritten = [this](const QString& text) {
    if (onClipboardWritten) onClipboardWritten(text);
  };
}

// Clearing the shared flag tells suspended coroutines and pending checks that the model is gone.
// The emulator's hooks capture this and are removed so that it cannot call into a model being
// destroyed.
TerminalModel::~TerminalModel() {
  *alive_ = false;
  if (terminal_) {
    terminal_->onOutput = nullptr;
    terminal_->onResize = nullptr;
    terminal_->resolveClipboardWritePermission = nullptr;
    terminal_->onClipboardWriteBlocked = nullptr;
    terminal_->onClipboardWritten = nullptr;
  }
}

void TerminalModel::log(const QString& line) const { env_.log->print(QString(kPrefix) + line); }

int32_t TerminalModel::getTerminalIdFromEvt(const Json& event, DebugLog* log) {
  return readIntField(event, "terminal_id", log);
}

int32_t TerminalModel::getExitCodeFromEvt(const Json& event, DebugLog* log) {
  return readIntField(event, "exit_code", log);
}

bool TerminalModel::getSuccessFromEvt(const Json& event, DebugLog* log) {
  auto it = event.is_object() ? event.find("success") : event.end();
  if (!event.is_object() || it == event.end()) {
    printLog(log, QString(kPrefix) + "Event does not contain success");
    return false;
  }
  if (it->is_boolean()) return it->get<bool>();
  // Text is compared without regard to case, so "TRUE" succeeds; any other string is a plain false
  // with no log line.
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).toLower() == "true";
  printLog(log, QString(kPrefix) + "Unexpected success type: " + QString::fromUtf8(it->type_name()) +
                    ", value: " + jsonText(*it) + ". Expected bool or String.");
  return false;
}

// Asks the core to open the terminal and does nothing if it is already open, unless forced. A
// normal return does not mean it is open: opened_ is set when the "opened" event arrives. Failures
// are logged here and not passed on.
QCoro::Task<> TerminalModel::openTerminal(bool force) {
  if (disposed_ || (opened_ && !force)) co_return;
  auto alive = alive_;
  // Before the first layout the view has no size, so the usual 80x24 is requested; a later resize
  // corrects it.
  int rows = terminal_->viewHeight() < 1 ? 24 : terminal_->viewHeight();
  int cols = terminal_->viewWidth() < 1 ? 80 : terminal_->viewWidth();
  log("Opening terminal " + QString::number(terminalId_) + ", sessionId: " + sessionId_.toString(QUuid::WithoutBraces) +
      ", size: " + QString::number(cols) + "x" + QString::number(rows));
  const std::string timeoutText = "sessionOpenTerminal timed out after 5 seconds";
  std::exception_ptr failure;
  try {
    if (!env_.calls.open) throw std::runtime_error("no terminal core");
    auto call = [this, rows, cols] { return env_.calls.open(sessionId_, terminalId_, uint32_t(rows), uint32_t(cols)); };
    co_await withTimeout(*env_.timers, kOpenTimeoutMs, call, timeoutText);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before any use of a member, the log included, because the model may have been
  // destroyed during the await.
  if (!*alive) co_return;
  if (!failure) {
    log("sessionOpenTerminal called successfully");
    co_return;
  }
  QString err = errorText(failure);
  log("Error calling sessionOpenTerminal: " + err);
  // The time-out is recognised by its exact text, so both uses must share timeoutText. Other
  // failures go to the log without a line in the terminal.
  if (err == QString::fromStdString(timeoutText)) writeToTerminal("Failed to open terminal: Connection timeout\r\n");
}

void TerminalModel::onReady() {
  if (disposed_) return;
  if (env_.dismissDialogs) env_.dismissDialogs();
  auto alive = alive_;
  spawn([this, alive]() -> QCoro::Task<> {
    try {
      // Passing opened_ as force makes a repeated ready, as after a reconnect, open the terminal
      // again instead of returning early.
      co_await openTerminal(opened_);
    } catch (const std::exception& e) {
      if (*alive) log(QString("Error opening terminal: ") + e.what());
    }
  });
}

void TerminalModel::handleTerminalResponse(const Json& event) {
  if (disposed_ || !event.is_object()) return;
  std::string type;
  if (auto t = event.find("type"); t != event.end() && t->is_string()) type = t->get<std::string>();
  // A missing or unreadable id comes back as 0, so such an event is ignored unless this terminal's
  // id is 0.
  int32_t id = getTerminalIdFromEvt(event, env_.log);
  if (id != terminalId_) {
    log("Ignoring event for terminal " + QString::number(id) + " (not mine)");
    return;
  }
  if (type == "opened") {
    handleOpened(event);
  } else if (type == "data") {
    handleData(event);
  } else if (type == "closed") {
    // A character cut off at the end of the output is shown before the closing message, and the
    // decoder starts empty if the terminal is opened again.
    QString rest = flushDecoder();
    if (!rest.isEmpty()) writeToTerminal(rest);
    int32_t code = getExitCodeFromEvt(event, env_.log);
    writeToTerminal("\r\nTerminal closed with exit code: " + QString::number(code) + "\r\n");
    // The state changes before anyone is told, so listeners already see a closed terminal.
    // onTerminalClosed runs last, after which no member is used.
    opened_ = false;
    notifyListeners();
    if (onTerminalClosed) onTerminalClosed();
  } else if (type == "error") {
    auto m = event.find("message");
    QString message = m == event.end() ? QString("Unknown error") : jsonText(*m);
    writeToTerminal("\r\nTerminal error: " + message + "\r\n");
  }
}

void TerminalModel::handleOpened(const Json& event) {
  bool success = getSuccessFromEvt(event, env_.log);
  auto m = event.find("message");
  QString message = m == event.end() || m->is_null() ? QString() : jsonText(*m);
  auto sid = event.find("service_id");
  log("Terminal opened response: success=" + QString(success ? "true" : "false") + ", message=" + message +
      ", service_id=" + (sid == event.end() ? QString("null") : jsonText(*sid)));
  if (!success) {
    writeToTerminal("Failed to open terminal: " + message + "\r\n");
    return;
  }
  // Set ahead of the flush below, since input is sent directly once this is true and no flush is
  // running.
  opened_ = true;
  auto replay = event.find("replay_terminal_output");
  // A replay is recognised by its flag or, failing that, by this exact message. The next data
  // event is then written with the emulator's replies muted.
  replayPending_ = (replay != event.end() && replay->is_boolean() && replay->get<bool>()) ||
                   message == "Reconnected to existing terminal with pending output";
  // If the layout came before the opening, no further resize may follow, so the known size is used
  // to start the output.
  if (!viewReady_ && terminal_->viewWidth() >= 1 && terminal_->viewHeight() >= 1) scheduleMarkViewReady();

  auto alive = alive_;
  // Listeners are notified after the buffered input has been sent, not at once. The alive flag is
  // tested first because disposed_ is itself a member.
  spawn([this, alive]() -> QCoro::Task<> {
    try {
      co_await sendBufferedInput();
    } catch (const std::exception& e) {
      if (*alive) log(QString("Error processing buffered input: ") + e.what());
    }
    if (*alive && !disposed_) notifyListeners();
  });

  std::vector<int32_t> restore;
  if (auto ps = event.find("persistent_sessions"); ps != event.end() && ps->is_array()) {
    for (const Json& v : *ps) {
      if (!v.is_number_integer()) continue;
      // Unsigned and signed values are compared in their own types, so an id beyond int32_t is
      // skipped and not cut down to some other terminal's number.
      if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(INT32_MAX)
                                 : (v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX))
        continue;
      auto id = int32_t(v.get<int64_t>());
      if (env_.isRegistered && env_.isRegistered(id)) continue;
      restore.push_back(id);
    }
  }
  // Sessions still running on the other side but not registered here are handed to the window in
  // one call, for example with "persistent_sessions":[2,3].
  if (!restore.empty() && env_.callOwnWindow) {
    Json arg = {{"peer_id", peerId_}, {"persistent_sessions", restore}};
    env_.callOwnWindow("restore_terminal_sessions", arg.dump());
  }
}

void TerminalModel::handleData(const Json& event) {
  auto it = event.find("data");
  if (it == event.end()) return;
  // The replay mark covers a single data event and is used up even if decoding fails below. An
  // event without "data" leaves it in place.
  bool mute = replayPending_;
  replayPending_ = false;
  try {
    QString text;
    if (it->is_string()) {
      QByteArray raw = QByteArray::fromStdString(it->get<std::string>());
      // Decoding stops at the first character that is not Base64, and the string is then taken as
      // plain text. That path does not go through the buffer for cut characters.
      auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
      if (decoded)
        text = decodeOutput(*decoded);
      else
        text = QString::fromUtf8(raw);
    } else if (it->is_array()) {
      QByteArray bytes;
      bytes.reserve(qsizetype(it->size()));
      for (const Json& v : *it) {
        // One value outside 0 to 255 rejects the whole list; the exception is caught below and
        // logged, and nothing of the list is shown.
        if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<uint64_t>() > 255 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 255)))
          throw std::runtime_error("data list holds a value that is not a byte: " + v.dump(-1, ' ', false, Json::error_handler_t::replace));
        bytes.push_back(char(v.get<int>()));
      }
      text = decodeOutput(bytes);
    } else {
      log("Unknown data type: " + QString::fromUtf8(it->type_name()));
      return;
    }
    // The text is empty when the chunk held no more than the beginning of a character, which is
    // now waiting in utf8Pending_.
    if (!text.isEmpty()) writeToTerminal(text, mute);
  } catch (const std::exception& e) {
    log(QString("Failed to process terminal data: ") + e.what());
  }
}

// Joins characters split between chunks. If one chunk ends in E2 82, those two bytes are held
// back; when the next begins with AC, the three decode together as the euro sign.
QString TerminalModel::decodeOutput(const QByteArray& bytes) {
  QByteArray all = utf8Pending_ + bytes;
  int tail = incompleteTail(all);
  utf8Pending_ = all.right(tail);
  all.chop(tail);
  return QString::fromUtf8(all);
}

// Gives up waiting for the rest of a cut character: fromUtf8 turns the bytes into a replacement
// character, and nothing pending gives an empty string.
QString TerminalModel::flushDecoder() {
  QString rest = QString::fromUtf8(utf8Pending_);
  utf8Pending_.clear();
  return rest;
}

QCoro::Task<> TerminalModel::sendBufferedInput() {
  auto alive = alive_;
  // New input waits behind the buffered one, so the shell sees it all in order.
  while (*alive && !disposed_ && !inputBuffer_.isEmpty()) {
    // The list is taken over and the buffer emptied before the first await, so input typed during
    // the sends gathers in the buffer and is picked up by the next round of the loop.
    QStringList pending = inputBuffer_;
    inputBuffer_.clear();
    // While this is set, sendInputPayload appends to the buffer instead of sending, which keeps
    // new input from overtaking the old.
    flushingInput_ = true;
    for (const QString& text : pending) {
      try {
        if (!env_.calls.sendInput) throw std::runtime_error("no terminal core");
        co_await env_.calls.sendInput(sessionId_, terminalId_, text.toStdString());
      } catch (const std::exception& e) {
        if (!*alive) co_return;
        // A text that failed is logged and not tried again; the ones after it are still sent.
        log(QString("Error sending buffered input: ") + e.what());
      }
      if (!*alive) co_return;
      if (disposed_) break;
    }
    flushingInput_ = false;
  }
  if (*alive) flushingInput_ = false;
}

QCoro::Task<> TerminalModel::sendInputPayload(QString payload) {
  if (disposed_) co_return;
  // Buffers before the opening and also during a flush. The log line is for the first case alone.
  if (!opened_ || flushingInput_) {
    if (!opened_) log("Terminal not opened yet, buffering input");
    inputBuffer_ << payload;
    co_return;
  }
  auto alive = alive_;
  try {
    if (!env_.calls.sendInput) throw std::runtime_error("no terminal core");
    co_await env_.calls.sendInput(sessionId_, terminalId_, payload.toStdString());
  } catch (const std::exception& e) {
    if (*alive) log(QString("Error sending terminal input: ") + e.what());
  }
}

void TerminalModel::handleInput(const QString& text) {
  if (disposed_) return;
  // The emulator's callback cannot wait, so the send runs on by itself.
  detach(sendInputPayload(text), env_.log, "terminal input");
}

void TerminalModel::handleResize(int cols, int rows, int cellWidth, int cellHeight) {
  if (disposed_) return;
  QString dims = QString::number(cols) + "x" + QString::number(rows) + " (pixel: " + QString::number(cellWidth) + "x" +
                 QString::number(cellHeight) + ")";
  // The emulator can report zero sizes before layout is done. These must not reach the core or
  // mark the view as ready.
  if (cols < 1 || rows < 1 || cellWidth < 1 || cellHeight < 1) {
    log("Invalid terminal dimensions: " + dims);
    return;
  }
  log("Terminal resized to " + dims);
  if (onResized) onResized(cols, rows, cellWidth, cellHeight);
  // The first valid size is what lets buffered output through.
  if (!viewReady_) scheduleMarkViewReady();
  // Before the opening there is nothing to resize; openTerminal reads the current size from the
  // emulator itself.
  if (opened_) detach(resizeOnCore(rows, cols), env_.log, "terminal resize");
}

QCoro::Task<> TerminalModel::resizeOnCore(int rows, int cols) {
  auto alive = alive_;
  try {
    if (!env_.calls.resize) throw std::runtime_error("no terminal core");
    co_await env_.calls.resize(sessionId_, terminalId_, uint32_t(rows), uint32_t(cols));
  } catch (const std::exception& e) {
    if (*alive) log(QString("Error resizing terminal: ") + e.what());
  }
}

// Until the view is ready, output is kept with its mute flag in two lists that share their
// indexes, so any change to one must be made to the other. Past the limit the oldest output is
// given up.
void TerminalModel::writeToTerminal(const QString& text, bool suppressTerminalOutput) {
  if (disposed_) return;
  if (viewReady_) {
    writeTerminalChunk(text, suppressTerminalOutput);
    return;
  }
  // A text that fills the buffer alone replaces everything before it and keeps its own last
  // kMaxBufferedChars characters.
  if (text.size() >= kMaxBufferedChars) {
    outputBuffer_.clear();
    outputMuted_.clear();
    outputBuffer_ << text.right(kMaxBufferedChars);
    outputMuted_.push_back(suppressTerminalOutput);
    bufferedChars_ = kMaxBufferedChars;
    return;
  }
  outputBuffer_ << text;
  outputMuted_.push_back(suppressTerminalOutput);
  bufferedChars_ += int(text.size());
  // Whole chunks are dropped from the front. With a limit of 10, chunks of 4, 4 and 5 make 13, so
  // the first goes and 9 remain. The last chunk is shorter than the limit and so fits by itself.
  while (bufferedChars_ > kMaxBufferedChars && outputBuffer_.size() >= 2) {
    bufferedChars_ -= int(outputBuffer_.front().size());
    outputBuffer_.removeFirst();
    outputMuted_.erase(outputMuted_.begin());
  }
}

void TerminalModel::writeTerminalChunk(const QString& text, bool suppress) {
  if (!suppress) {
    terminal_->write(text);
    return;
  }
  // The earlier value is put back, also after an exception, so a nested muted write does not
  // unmute the outer one and a failed write does not leave input blocked.
  bool saved = mutingReplies_;
  mutingReplies_ = true;
  try {
    terminal_->write(text);
  } catch (...) {
    mutingReplies_ = saved;
    throw;
  }
  mutingReplies_ = saved;
}

void TerminalModel::scheduleMarkViewReady() {
  // One check at a time is enough, however many resizes arrive before it runs.
  if (disposed_ || viewReady_ || viewReadyScheduled_) return;
  viewReadyScheduled_ = true;
  std::weak_ptr<bool> weak = alive_;
  auto check = [this, weak] {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    viewReadyScheduled_ = false;
    if (disposed_ || viewReady_) return;
    // The size is looked at again because the view may have collapsed in the meantime. If it has,
    // the next valid resize schedules a new check.
    if (terminal_->viewWidth() >= 1 && terminal_->viewHeight() >= 1) markViewReady();
  };
  if (env_.afterNextFrame)
    env_.afterNextFrame(std::move(check));
  else
    env_.timers->start(0, std::move(check));
}

void TerminalModel::markViewReady() {
  if (viewReady_) return;
  viewReady_ = true;
  if (outputBuffer_.isEmpty()) return;
  log("Flushing " + QString::number(bufferedChars_) + " buffered chars (" + QString::number(outputBuffer_.size()) +
      " chunks)");
  // The lists are moved to locals and the members reset before writing, because a write can call
  // back into the model through the emulator's hooks.
  QStringList chunks = std::move(outputBuffer_);
  std::vector<bool> flags = std::move(outputMuted_);
  outputBuffer_.clear();
  outputMuted_.clear();
  bufferedChars_ = 0;
  // Each chunk keeps the flag it was stored with, so a buffered replay stays muted while the
  // output after it may answer queries.
  for (qsizetype i = 0; i < chunks.size(); ++i) writeTerminalChunk(chunks[i], flags[std::size_t(i)]);
}

QCoro::Task<> TerminalModel::closeTerminal() {
  if (!opened_ || disposed_) co_return;
  auto alive = alive_;
  try {
    if (!env_.calls.close) throw std::runtime_error("no terminal core");
    auto call = [this] { return env_.calls.close(sessionId_, terminalId_); };
    co_await withTimeout(*env_.timers, kCloseTimeoutMs, call, "sessionCloseTerminal timed out after 3 seconds");
    if (!*alive) co_return;
    log("sessionCloseTerminal called successfully");
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    log(QString("Error calling sessionCloseTerminal: ") + e.what());
  }
  // Reached after success, failure and time-out alike: the model counts as closed even if the core
  // did not confirm it.
  opened_ = false;
  notifyListeners();
}

void TerminalModel::dispose() {
  if (disposed_) return;
  // A character the shell left cut shows as one replacement character, as on "closed";
  // output still waiting for the view goes with the model.
  if (QString rest = flushDecoder(); viewReady_ && !rest.isEmpty()) writeTerminalChunk(rest, false);
  // Set after the last write, which would otherwise be pointless, and before the hooks go, so
  // calls from here on return early. A second dispose() stops at the test above.
  disposed_ = true;
  terminal_->onOutput = nullptr;
  terminal_->onResize = nullptr;
  terminal_->resolveClipboardWritePermission = nullptr;
  terminal_->onClipboardWriteBlocked = nullptr;
  terminal_->onClipboardWritten = nullptr;
  // Dropping the owner's callbacks also frees whatever they captured, even if the model itself
  // lives on for a while.
  onResized = nullptr;
  onTerminalClosed = nullptr;
  onClipboardWriteBlocked = nullptr;
  onClipboardWritten = nullptr;
  inputBuffer_.clear();
  outputBuffer_.clear();
  outputMuted_.clear();
  bufferedChars_ = 0;
  viewReadyScheduled_ = false;
  replayPending_ = false;
  // Listeners go with the observable.
  disconnect(this, &Notifier::changed, nullptr, nullptr);
}

}  // namespace korvane
