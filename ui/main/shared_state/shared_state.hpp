// Small observables per peer, registered in the instance's dependency container under a
// tag made of a fixed prefix and the peer ID, so every view that knows the peer finds
// the same one.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "common/observable.hpp"
#include "common/registry.hpp"

namespace korvane {

class Translator;

// One kind of per-peer state: its tag prefix, value type, initial value and whether a
// second init keeps an existing registration.
template <typename T>
class PeerState {
 public:
  using Value = Rx<T>;
  PeerState(QString prefix, T initial, bool keepOnInit)
      : prefix_(std::move(prefix)), initial_(std::move(initial)), keep_(keepOnInit) {}

  QString tag(const QString& peerId) const { return prefix_ + peerId; }
  void init(Registry& r, const QString& peerId) const {
    QString t = tag(peerId);
    if (auto existing = r.tryFind<Value>(t)) {
      if (!keep_) existing->set(initial_);
      return;
    }
    r.put<Value>(std::make_shared<Value>(initial_), t);
  }
  // Throws NotRegistered before init.
  std::shared_ptr<Value> find(const Registry& r, const QString& peerId) const {
    return r.find<Value>(tag(peerId));
  }
  void remove(Registry& r, const QString& peerId) const { r.remove<Value>(tag(peerId)); }

 private:
  QString prefix_;
  T initial_;
  bool keep_;
};

extern const PeerState<QString> PrivacyModeState;
extern const PeerState<bool> BlockInputState;
extern const PeerState<int> CurrentDisplayState;
extern const PeerState<bool> KeyboardEnabledState;
extern const PeerState<bool> ShowRemoteCursorState;
extern const PeerState<bool> ShowRemoteCursorLockState;
extern const PeerState<bool> RemoteCursorMovedState;
extern const PeerState<QString> FingerprintState;
extern const PeerState<int> UnreadChatCountState;

// An observable boolean per peer and option key: "peer_{" + key + "}_" + peer ID.
struct PeerBoolOption {
  static QString tag(const QString& peerId, const QString& key);
  static void init(Registry& r, const QString& peerId, const QString& key,
                   const std::function<bool()>& initial);
  static std::shared_ptr<Rx<bool>> find(const Registry& r, const QString& peerId, const QString& key);
  static void remove(Registry& r, const QString& peerId, const QString& key);
};

inline constexpr const char* kInvalidValueStr = "InvalidValueStr";

// The connection of a peer: secure ("secure"/"insecure"), direct (""/"_relay") and the
// core's stream type; valid once all three were set.
class ConnectionType {
 public:
  Rx<QString> secure{kInvalidValueStr};
  Rx<QString> direct{kInvalidValueStr};
  Rx<QString> streamType{kInvalidValueStr};
  void setSecure(bool v) { secure.set(v ? "secure" : "insecure"); }
  void setDirect(bool v) { direct.set(v ? "" : "_relay"); }
  void setStreamType(const QString& v) { streamType.set(v); }
  bool isValid() const;
};

struct ConnectionTypeState {
  static QString tag(const QString& peerId) { return "connection_type_" + peerId; }
  static void init(Registry& r, const QString& peerId);  // keeps an existing one
  static std::shared_ptr<ConnectionType> find(const Registry& r, const QString& peerId);
  static void remove(Registry& r, const QString& peerId);
};

// The number of tabs of the window's session tab page; one per window.
struct RemoteCountState {
  static QString tag() { return "remote_count_"; }
  static void init(Registry& r);  // registers 1, or resets to 1
  static std::shared_ptr<Rx<int>> find(const Registry& r);
};

void initSharedStates(Registry& r, const QString& peerId);
void removeSharedStates(Registry& r, const QString& peerId);

// "Relayed and encrypted connection (TCP)" and the like, translated.
QString getConnectionText(Translator& tr, bool secure, bool direct, const QString& streamType);

// Puts a fingerprint on the clipboard and toasts it, or toasts "no fingerprints".
void onCopyFingerprint(Translator& tr, const QString& fingerprint,
                       const std::function<void(const QString&)>& setClipboard,
                       const std::function<void(const QString&)>& showToast);

}  // namespace korvane
