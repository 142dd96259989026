// What a remote program may do to the local clipboard (OSC 52 writes), the strict decoding
// of its payload, the write itself, and the notice through which the user consents or
// copies by hand. Nothing here ever reads the clipboard.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "common/observable.hpp"

namespace korvane {

class DebugLog;

// The decision for one write request.
enum class TerminalClipboardWritePermission { allowed, denied, unconfigured };

// The per-user option that holds the user's answer ("Y", "N", or empty: ask).
inline constexpr char kTerminalClipboardWriteOption[] = "allow-terminal-clipboard-write";

// First match wins: the session forbids the clipboard; "Y"; empty with someone to ask.
TerminalClipboardWritePermission terminalClipboardWritePermission(const QString& option, bool canAsk,
                                                                  bool sessionAllowsClipboard);
// Whether a terminal window can take blocked writes (and show the notice for them).
bool canHandleTerminalClipboardWriteRequest(bool canConfigure, const QString& option);

// The longest OSC 52 payload taken: the Base64 length of 16 MiB, and 16 MiB decoded.
inline constexpr qsizetype kOsc52MaxPayloadChars = 22'369'624;
inline constexpr qsizetype kOsc52MaxDecodedBytes = 16 * 1024 * 1024;

// The outcome of decoding an OSC 52 payload: the text, or why there is none.
struct Osc52Decoded {
  enum class Error { none, oversized, malformed } error = Error::none;
  QString text;
};
// Strict standard Base64 (padding required, no other characters) and strict UTF-8.
Osc52Decoded decodeOsc52Payload(const QByteArray& payload);

// The system clipboard as the terminal uses it: plain text written, never read by the
// terminal's own code (a read is there for the user's paste only).
class TerminalClipboard {
 public:
  virtual ~TerminalClipboard() = default;
  // Puts the text on the clipboard; false with a reason when it could not.
  virtual bool setText(const QString& text, QString* error) = 0;
  virtual QString text() = 0;
  // The application's clipboard (QGuiApplication); replaceable for tests.
  static TerminalClipboard& system();
  static void setSystemForTesting(TerminalClipboard* board);
};

// True when the clipboard now holds the text; a failure is logged, never thrown.
QCoro::Task<bool> writeTerminalClipboardPlatform(QString text, DebugLog* log = nullptr,
                                                 TerminalClipboard* board = nullptr);
// A write from the notice: only when canWrite still holds, and onAllowed (the store of
// the user's consent) only after the text reached the clipboard.
QCoro::Task<bool> completeTerminalClipboardWrite(std::function<bool()> canWrite, QString text,
                                                 std::function<QCoro::Task<>()> onAllowed,
                                                 DebugLog* log = nullptr, TerminalClipboard* board = nullptr);

// The tab a clipboard write came from.
struct TerminalClipboardSource {
  QString peerId;
  QString tabKey;
  int terminalId = 0;
  bool operator==(const TerminalClipboardSource&) const = default;
};

struct TerminalClipboardNoticeRequest {
  TerminalClipboardSource source;
  QString text;
  bool askPermission = false;
  bool operator==(const TerminalClipboardNoticeRequest&) const = default;
};

// At most one notice for all tabs of a window; an answer acts once.
class TerminalClipboardNoticeCoordinator : public Notifier {
  Q_OBJECT
 public:
  using CanWrite = std::function<bool(const TerminalClipboardSource&)>;

  // The request to show, or none (refused, dropped, or taken by the visible notice).
  std::optional<TerminalClipboardNoticeRequest> recordBlocked(const CanWrite& canWrite, const QString& option,
                                                              const TerminalClipboardSource& source,
                                                              const QString& text);
  std::optional<TerminalClipboardNoticeRequest> claimCurrentAction();
  void releaseAction();
  bool beginClose();
  std::optional<TerminalClipboardNoticeRequest> currentForSource(const TerminalClipboardSource& source) const;
  void clear();

  const std::optional<TerminalClipboardNoticeRequest>& currentRequest() const { return current_; }
  bool isVisible() const { return visible_; }
  bool isActionInProgress() const { return action_; }
  // The answer buttons act only now.
  bool buttonsEnabled() const { return visible_ && !action_ && current_.has_value(); }

 private:
  std::optional<TerminalClipboardNoticeRequest> current_;
  bool visible_ = false;
  bool action_ = false;
};

}  // namespace korvane
