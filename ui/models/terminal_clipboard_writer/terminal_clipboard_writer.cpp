/*
 * Decides whether a terminal session may write the clipboard, decodes the base64 text it sends,
 * performs the write and coordinates the notice for blocked writes. Permission and decoding are
 * plain functions without state; the write goes through a replaceable clipboard interface and
 * reports failure as false. The coordinator keeps at most one notice visible, lets newer blocked
 * text replace its content until an action is claimed, and starts afresh after clear().
 */
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringDecoder>

#include "common/debug_log.hpp"

namespace korvane {

TerminalClipboardWritePermission terminalClipboardWritePermission(const QString& option, bool canAsk,
                                                                  bool sessionAllowsClipboard) {
  // Checked first, so a session that forbids the clipboard wins even over a stored "Y". An empty
  // option means undecided only where the user can be asked; otherwise it is a refusal.
  if (!sessionAllowsClipboard) return TerminalClipboardWritePermission::denied;
  if (option == QLatin1String("Y")) return TerminalClipboardWritePermission::allowed;
  if (option.isEmpty() && canAsk) return TerminalClipboardWritePermission::unconfigured;
  return TerminalClipboardWritePermission::denied;
}

bool canHandleTerminalClipboardWriteRequest(bool canConfigure, const QString& option) {
  return canConfigure || option == QLatin1String("Y");
}

Osc52Decoded decodeOsc52Payload(const QByteArray& payload) {
  Osc52Decoded out;
  // Tested before decoding, so an oversized payload costs no decoding work. The decoded bytes have
  // a limit of their own below.
  if (payload.size() > kOsc52MaxPayloadChars) {
    out.error = Osc52Decoded::Error::oversized;
    return out;
  }
  auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Qt takes unpadded input as well; the standard form has a length that is a multiple of 4.
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || payload.size() % 4 != 0) {
    out.error = Osc52Decoded::Error::malformed;
    return out;
  }
  if (decoded.decoded.size() > kOsc52MaxDecodedBytes) {
    out.error = Osc52Decoded::Error::oversized;
    return out;
  }
  // Stateless, because the whole text is in hand: a character cut off at the end counts as an
  // error instead of being held back for more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(decoded.decoded);
  if (utf8.hasError()) {
    out.error = Osc52Decoded::Error::malformed;
    return out;
  }
  out.text = std::move(text);
  return out;
}

namespace {

class SystemClipboard : public TerminalClipboard {
 public:
  bool setText(const QString& text, QString* error) override {
    // The cast gives null without an application object or with one that has no GUI, and the
    // clipboard is then not touched.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    QClipboard* board = app ? QGuiApplication::clipboard() : nullptr;
    if (!board) {
      if (error) *error = QStringLiteral("no clipboard in this process");
      return false;
    }
    board->setText(text, QClipboard::Clipboard);
    return true;
  }
  QString text() override {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? QGuiApplication::clipboard()->text(QClipboard::Clipboard) : QString();
  }
};

TerminalClipboard* testBoard = nullptr;

}  // namespace

TerminalClipboard& TerminalClipboard::system() {
  static SystemClipboard board;
  return testBoard ? *testBoard : board;
}

// Not owned: the board must outlive its use here, and null brings the system clipboard back.
void TerminalClipboard::setSystemForTesting(TerminalClipboard* board) { testBoard = board; }

QCoro::Task<bool> writeTerminalClipboardPlatform(QString text, DebugLog* log, TerminalClipboard* board) {
  TerminalClipboard& target = board ? *board : TerminalClipboard::system();
  QString error;
  if (target.setText(text, &error)) co_return true;
  if (log) log->print(QStringLiteral("[Terminal] Failed to write clipboard: ") + error);
  co_return false;
}

QCoro::Task<bool> completeTerminalClipboardWrite(std::function<bool()> canWrite, QString text,
                                                 std::function<QCoro::Task<>()> onAllowed, DebugLog* log,
                                                 TerminalClipboard* board) {
  // An empty canWrite is a refusal. It is asked just before the write, so the answer reflects the
  // state at that moment.
  if (!canWrite || !canWrite()) co_return false;
  bool written = co_await writeTerminalClipboardPlatform(text, log, board);
  if (!written) co_return false;
  if (onAllowed) {
    // onAllowed is a by-value parameter and lives in this coroutine's frame, so a lambda's
    // captures survive while its task is awaited. It runs only after a successful write.
    auto step = onAllowed();
    co_await std::move(step);
  }
  co_return true;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::recordBlocked(
    const CanWrite& canWrite, const QString& option, const TerminalClipboardSource& source, const QString& text) {
  if (!canWrite || !canWrite(source)) return std::nullopt;
  if (!option.isEmpty() && option != QLatin1String("Y")) return std::nullopt;
  // Once an action is claimed the request is frozen, so the text being acted on cannot change; the
  // newly blocked one is dropped.
  if (visible_ && action_) return std::nullopt;
  // A visible notice keeps its kind. If an empty option opened it, a later request with "Y"
  // replaces the text, but askPermission stays true. That call returns nullopt because no second
  // notice is to be shown.
  bool ask = visible_ && current_ ? current_->askPermission : option.isEmpty();
  current_ = TerminalClipboardNoticeRequest{source, text, ask};
  if (visible_) return std::nullopt;
  visible_ = true;
  return current_;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::claimCurrentAction() {
  // One claim at a time: a second gets nullopt until releaseAction().
  if (!visible_ || action_ || !current_) return std::nullopt;
  action_ = true;
  notifyListeners();
  return current_;
}

void TerminalClipboardNoticeCoordinator::releaseAction() {
  if (!action_) return;
  action_ = false;
  notifyListeners();
}

bool TerminalClipboardNoticeCoordinator::beginClose() {
  if (!visible_) return false;
  // Closing takes the action slot too, so later claims fail and blocked writes are dropped until
  // clear() or releaseAction().
  action_ = true;
  notifyListeners();
  return true;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::currentForSource(
    const TerminalClipboardSource& source) const {
  if (current_ && current_->source == source) return current_;
  return std::nullopt;
}

void TerminalClipboardNoticeCoordinator::clear() {
  current_.reset();
  visible_ = false;
  action_ = false;
}

}  // namespace korvane
