// The dialogs that edit the signed-in user's address books from the peer lists: tags of
// peers, adding peers to a book, confirming a removal, renaming, a peer's note and the
// password a shared book keeps for a peer. They collect the input and hand it to the
// instance's AbModel (or to the caller's callback).
#pragma once

#include <QPushButton>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

#include "models/peer_model.hpp"

namespace korvane {

class InstanceContext;

inline constexpr int kAbDialogMaxWidth = 500;
inline constexpr int kAbNoteMaxLength = 300;

// The tags of the current book as chips; OK awaits `onSubmit` with the selection (the
// initial tags, then the ones tapped on, in that order), then closes.
void editAbTagDialog(InstanceContext& ctx, std::vector<QString> selectedTags,
                     std::function<QCoro::Task<>(std::vector<QString>)> onSubmit);

// Adds the peers to a book: at once when only the personal book is loaded and current,
// else to the writable book the user picks. `addressBookTabShown`: the peer list shows its
// address-book tab, so the current book is not offered.
QCoro::Task<> addPeersToAbDialog(InstanceContext& ctx, std::vector<PeerPtr> peers, bool addressBookTabShown = false);

// OK awaits `onSubmit`, then closes.
void deleteConfirmDialog(InstanceContext& ctx, std::function<QCoro::Task<>()> onSubmit, QString title);

struct RenameDialogOptions {
  // The message shown under the field, or nothing when the text is fine; checked on OK.
  std::function<std::optional<QString>(const QString&)> validator;
  std::function<void()> onCancel;
};
// OK hands the trimmed name to `onSubmit` (not awaited) and closes.
void renameDialog(InstanceContext& ctx, QString oldName, std::function<void(QString)> onSubmit,
                  RenameDialogOptions options = {});

// The note of a peer of the current book.
void editAbPeerNoteDialog(InstanceContext& ctx, QString id);

// The password that the book `abName` keeps for the peer; Remove clears it.
void setSharedAbPasswordDialog(InstanceContext& ctx, QString abName, PeerPtr peer);

}  // namespace korvane
