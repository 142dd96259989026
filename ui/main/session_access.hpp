// Every outgoing connection passes through `connect`: the ID is normalised, the core decides
// whether it must go through the relay, the account's access profile is checked, and the
// main window asks its window manager for the session window. Other windows forward the
// request to the main window.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "common/formatter/id_formatter.hpp"
#include "common/observable.hpp"
#include "models/user_model.hpp"

namespace korvane {

class InstanceContext;
using Json = nlohmann::ordered_json;

// The toast text that refuses a session of this kind, or nothing when it is allowed.
std::optional<QString> sessionRefusal(AccessProfile profile, bool advanced);
bool advancedSessionAllowed(AccessProfile profile);

// The connection page registers its ID field model and plain field model by type.
using TextEditingController = TextController;

// The profile of an account: guest without a user name, admin by its flag, technician by
// a note that mentions "técnic"/"tecnic" in any case, else client.
AccessProfile profileOf(const QString& userName, bool isAdmin, const QString& note);
// The profile stored with the sign-in: guest without "access_token" or without a "user_info"
// object among the local options, else the profile of its "name", "is_admin" and "note".
AccessProfile storedAccessProfileFromLocalOptions(InstanceContext& ctx);

// The instance's access check; the account model and the toast service plug in here.
class SessionAccess {
 public:
  // By default the profile comes from the stored sign-in and refusals are toasts of the
  // window.
  explicit SessionAccess(InstanceContext& ctx);
  // The signed-in account's stored profile; guest while unset.
  std::function<AccessProfile()> storedAccessProfile;
  // Shows a toast; the refusal is logged when unset.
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

// Whether a page that edits settings can be blocked by a controlling peer: by the core's
// control permissions, else by the access mode and "allow-remote-config-modification".
QCoro::Task<bool> canBeBlocked(InstanceContext& ctx);

// Sets the block flag: true only when the check (if given) answers true and the core
// recorded mouse input less than 120 ms before the test began. A failing core call leaves
// the flag as it was.
QCoro::Task<> shouldBeBlocked(InstanceContext& ctx, std::shared_ptr<Rx<bool>> block,
                              std::function<QCoro::Task<bool>()> check = {});
inline constexpr int64_t kMouseBlockWindowMs = 120;

// Starts or stops the controlled-side service; an installed program asks for
// administrator rights first.
QCoro::Task<> start_service(InstanceContext& ctx, bool start);
// The core's answer to the administrator-rights request; the main window is shown again.
QCoro::Task<bool> callMainCheckSuperUserPermission(InstanceContext& ctx);

// The software-update check of the main window's start: the answer's handler (kept for
// the instance's life) hands the event to `onUpdateNotice` and keeps its "url"; the core
// is asked one second later.
inline constexpr const char* kCheckSoftwareUpdateFinish = "check_software_update_finish";
void checkUpdate(InstanceContext& ctx, std::function<void(const Json&)> onUpdateNotice = {});

}  // namespace korvane
