/*
 * Keeps the per-peer states of a window in its registry, where an entry is found by its type and a
 * tag, and builds the connection and fingerprint texts. initSharedStates and removeSharedStates
 * handle the same set of states and belong around a peer's use of them. The connection type has
 * its own init and remove, and the remote count is a single entry whose tag takes no peer.
 */
#include "main/shared_state/shared_state.hpp"

#include "main/translate.hpp"

namespace korvane {

const PeerState<QString> PrivacyModeState{"privacy_mode_", QString(), true};
const PeerState<bool> BlockInputState{"block_input_", false, false};
const PeerState<int> CurrentDisplayState{"current_display_", 0, false};
const PeerState<bool> KeyboardEnabledState{"keyboard_enabled_", true, false};
const PeerState<bool> ShowRemoteCursorState{"show_remote_cursor_", false, false};
const PeerState<bool> ShowRemoteCursorLockState{"show_remote_cursor_lock_", false, false};
const PeerState<bool> RemoteCursorMovedState{"remote_cursor_moved_", false, false};
const PeerState<QString> FingerprintState{"fingerprint_", QString(), false};
const PeerState<int> UnreadChatCountState{"unread_chat_count_", 0, false};

QString PeerBoolOption::tag(const QString& peerId, const QString& key) {
  // The braces are part of the tag: key "zoom-cursor" and peer "123" give
  // "peer_{zoom-cursor}_123".
  return "peer_{" + key + "}_" + peerId;
}

void PeerBoolOption::init(Registry& r, const QString& peerId, const QString& key,
                          const std::function<bool()>& initial) {
  QString t = tag(peerId, key);
  bool v = initial ? initial() : false;
  if (auto existing = r.tryFind<Rx<bool>>(t)) {
    // The existing object is reset and not replaced, so whoever already holds its pointer keeps
    // seeing the changes.
    existing->set(v);
    return;
  }
  r.put<Rx<bool>>(std::make_shared<Rx<bool>>(v), t);
}

std::shared_ptr<Rx<bool>> PeerBoolOption::find(const Registry& r, const QString& peerId,
                                               const QString& key) {
  return r.find<Rx<bool>>(tag(peerId, key));
}

void PeerBoolOption::remove(Registry& r, const QString& peerId, const QString& key) {
  r.remove<Rx<bool>>(tag(peerId, key));
}

bool ConnectionType::isValid() const {
  // One part that still holds the invalid marker is enough to make the whole connection type
  // invalid.
  return secure.value() != kInvalidValueStr && direct.value() != kInvalidValueStr &&
         streamType.value() != kInvalidValueStr;
}

void ConnectionTypeState::init(Registry& r, const QString& peerId) {
  // Unlike PeerBoolOption::init, a repeated call leaves the existing values as they are.
  if (r.isRegistered<ConnectionType>(tag(peerId))) return;
  r.put<ConnectionType>(std::make_shared<ConnectionType>(), tag(peerId));
}

std::shared_ptr<ConnectionType> ConnectionTypeState::find(const Registry& r, const QString& peerId) {
  return r.find<ConnectionType>(tag(peerId));
}

void ConnectionTypeState::remove(Registry& r, const QString& peerId) {
  r.remove<ConnectionType>(tag(peerId));
}

void RemoteCountState::init(Registry& r) {
  if (auto existing = r.tryFind<Rx<int>>(tag())) {
    // A repeated init puts the count back to 1 in the same object.
    existing->set(1);
    return;
  }
  r.put<Rx<int>>(std::make_shared<Rx<int>>(1), tag());
}

std::shared_ptr<Rx<int>> RemoteCountState::find(const Registry& r) { return r.find<Rx<int>>(tag()); }

namespace {
constexpr const char* kZoomCursor = "zoom-cursor";
}

// Must run before the session's events arrive, because the setters of wireSessionWindow drop a
// value whose state is not registered.
void initSharedStates(Registry& r, const QString& id) {
  PrivacyModeState.init(r, id);
  BlockInputState.init(r, id);
  CurrentDisplayState.init(r, id);
  KeyboardEnabledState.init(r, id);
  ShowRemoteCursorState.init(r, id);
  ShowRemoteCursorLockState.init(r, id);
  RemoteCursorMovedState.init(r, id);
  FingerprintState.init(r, id);
  PeerBoolOption::init(r, id, kZoomCursor, [] { return false; });
  UnreadChatCountState.init(r, id);
}

// Keep this list equal to the one in initSharedStates; a state missing here would stay in the
// registry after the peer has gone.
void removeSharedStates(Registry& r, const QString& id) {
  PrivacyModeState.remove(r, id);
  BlockInputState.remove(r, id);
  CurrentDisplayState.remove(r, id);
  ShowRemoteCursorState.remove(r, id);
  ShowRemoteCursorLockState.remove(r, id);
  KeyboardEnabledState.remove(r, id);
  RemoteCursorMovedState.remove(r, id);
  FingerprintState.remove(r, id);
  PeerBoolOption::remove(r, id, kZoomCursor);
  UnreadChatCountState.remove(r, id);
}

QString getConnectionText(Translator& tr, bool secure, bool direct, const QString& streamType) {
  QString text;
  if (secure && direct)
    text = tr.translate("Direct and encrypted connection");
  else if (secure)
    text = tr.translate("Relayed and encrypted connection");
  else if (direct)
    text = tr.translate("Direct and unencrypted connection");
  else
    text = tr.translate("Relayed and unencrypted connection");
  // Only the exact text "Relay" is shown as TCP, and an empty type adds no brackets. Secure, not
  // direct and "Relay" give "Relayed and encrypted connection (TCP)" before translation.
  QString stream = streamType == "Relay" ? QString("TCP") : streamType;
  if (!stream.isEmpty()) text += " (" + stream + ")";
  return text;
}

void onCopyFingerprint(Translator& tr, const QString& fingerprint,
                       const std::function<void(const QString&)>& setClipboard,
                       const std::function<void(const QString&)>& showToast) {
  // An empty fingerprint leaves the clipboard alone, so its content is not replaced by an empty
  // text.
  if (!fingerprint.isEmpty()) {
    if (setClipboard) setClipboard(fingerprint);
    if (showToast) showToast(fingerprint + "\n" + tr.translate("Copied"));
  } else if (showToast) {
    showToast(tr.translate("no fingerprints"));
  }
}

}  // namespace korvane
