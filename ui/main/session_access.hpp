// Every outgoing connection passes through `connect`: the ID is normalised, the core decides
// whether it must go through the relay, the account's access profile is checked, and the
// main window asks its window manager for the session window. Other windows forward the
// request to the main window.
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/user_model.hpp"

namespace korvane {

class InstanceContext;

// The toast text that refuses a session of this kind, or nothing when it is allowed.
std::optional<QString> sessionRefusal(AccessProfile profile, bool advanced);
bool advancedSessionAllowed(AccessProfile profile);

// Digits grouped in threes from the right, separated by single spaces; an ID that is not
// all digits is left as it is.
QString formatID(const QString& id);

// The main window's ID field and the plain text field the home page registers, by type.
struct IDTextEditingController {
  QString text;
};
struct TextEditingController {
  QString text;
};

// The instance's access check; the account model and the toast service plug in here.
class SessionAccess {
 public:
  explicit SessionAccess(InstanceContext& ctx) : ctx_(ctx) {}
  // The signed-in account's stored profile; guest while nobody provides one.
  std::function<AccessProfile()> storedAccessProfile;
  // Shows a toast (the dialog manager's); the refusal is logged when unset.
  std::function<void(const QString&)> showToast;

  // Shows the (translated) refusal as a toast when it refuses.
  bool sessionAllowed(bool advanced);

 private:
  InstanceContext& ctx_;
};

struct ConnectKinds {
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  bool isTcpTunneling = false;
  bool isRDP = false;
};

struct ConnectExtras {
  std::optional<QString> password;
  std::optional<bool> isSharedPassword;
  std::optional<QString> connToken;
};

// `focusScopeHasPrimaryFocus` / `unfocus` stand for the view context's focus scope; both
// may be empty. `kinds.isRDP` is ignored: requests made here never set the RDP flag.
struct FocusScope {
  std::function<bool()> hasPrimaryFocus;
  std::function<void()> unfocus;
};

QCoro::Task<> connect(InstanceContext& ctx, FocusScope focus, QString id, ConnectKinds kinds = {},
                      ConnectExtras extras = {});
QCoro::Task<> connectMainDesktop(InstanceContext& ctx, QString id, bool forceRelay,
                                 ConnectKinds kinds, ConnectExtras extras);

}  // namespace korvane
