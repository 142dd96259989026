// The shared terminal session of each peer in one window: every terminal tab of the peer
// takes the same session, counted, and the last one to let go closes it. While held, the
// session is registered under the type FFI and the tag "terminal_" + peer id.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

class FFI;
class InstanceContext;
class OverlayDialogManager;
struct SessionEnv;

struct TerminalConnectionRequest {
  std::string peerId;
  std::string password;
  bool isSharedPassword = false;
  bool forceRelay = false;
  std::optional<std::string> connToken;
  // The shell runs as administrator: only the session added for this request asks for it.
  bool admin = false;
};

class TerminalConnectionManager {
 public:
  // How sessions are made and closed; the instance's core when unset.
  struct Seams {
    std::function<std::shared_ptr<FFI>(InstanceContext&, const TerminalConnectionRequest&)> open;
    std::function<void(InstanceContext&, std::shared_ptr<FFI>)> close;
  };

  static std::shared_ptr<FFI> getConnection(InstanceContext& ctx, const std::string& peerId,
                                            const std::string& password, bool isSharedPassword, bool forceRelay,
                                            std::optional<std::string> connToken, bool admin = false);
  static void releaseConnection(InstanceContext& ctx, const std::string& peerId);
  static std::shared_ptr<FFI> getExistingConnection(InstanceContext& ctx, const std::string& peerId);
  static bool hasConnection(InstanceContext& ctx, const std::string& peerId);
  static int getTerminalCount(InstanceContext& ctx, const std::string& peerId);
  static void setSeams(InstanceContext& ctx, Seams seams);
  // The window wires each new session of a peer to itself (its dialogs, clock and
  // hooks) before the session is made.
  using Preparer = std::function<void(const std::string& peerId, SessionEnv& env)>;
  static void setSessionPreparer(InstanceContext& ctx, Preparer prepare);
  static const Preparer& preparer(InstanceContext& ctx);
  // The dialogs of each peer's sessions, made by the window; kept as long as the instance,
  // so that a session closing after its window still finds them.
  static std::map<std::string, std::shared_ptr<OverlayDialogManager>>& sessionDialogs(InstanceContext& ctx);

  static QString registryTag(const std::string& peerId) { return "terminal_" + QString::fromStdString(peerId); }

  // The instance's maps (one set per window).
  struct State {
    // Declared first: they go after the sessions that use them.
    std::map<std::string, std::shared_ptr<OverlayDialogManager>> dialogs;
    std::map<std::string, std::shared_ptr<FFI>> connections;
    std::map<std::string, int> referenceCounts;
    Seams seams;
    Preparer prepare;
  };

 private:
  static State& state(InstanceContext& ctx);
};

}  // namespace korvane
