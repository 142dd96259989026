// What a session's dialogs keep of its FFI: the ids, the session's dialog manager and a
// weak reference to its models, read once when the dialog is asked for, so a dialog that
// waits never reaches an FFI that closed meanwhile. A tab's page is found as a
// SessionPage.
#pragma once

#include <QString>
#include <QUuid>

#include <memory>

namespace korvane {

class FFI;
class OverlayDialogManager;
struct SessionParent;

struct SessionHandle {
  QUuid sessionId;
  QString peerId;
  OverlayDialogManager* dialogManager = nullptr;
  std::weak_ptr<SessionParent> parent;
  static SessionHandle of(const FFI& ffi);
};

// Implemented by the page of a session tab.
class SessionPage {
 public:
  virtual ~SessionPage() = default;
  // The page's session; null before it started or after it closed.
  virtual FFI* sessionFfi() const = 0;
};

}  // namespace korvane
