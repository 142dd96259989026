// The "more" menu of a peer card: which entries each peer tab offers (a pure function of
// the tab, the account and the address book at the moment the menu opens) and what each
// entry does against the core and the address books.
#pragma once

#include <QMargins>
#include <QPointF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "main/session_access.hpp"
#include "models/ab_model.hpp"
#include "models/peer_model.hpp"
#include "models/user_model.hpp"

class QWidget;

namespace korvane {

class InstanceContext;

enum class PeerMenuAction {
  connect,
  transferFile,
  viewCamera,
  terminal,
  terminalAdmin,
  tcpTunneling,
  forceAlwaysRelay,
  divider,
  wol,
  rename,
  forgetPassword,
  sharedPassword,
  editTag,
  editNote,
  removeFav,
  addFav,
  addToAb,
  existIn,
  remove,
};

// One entry: `text` goes through translate, `suffix` is appended to the translation as it is.
struct PeerMenuItem {
  PeerMenuAction action;
  QString text;
  QString suffix;
  bool operator==(const PeerMenuItem&) const = default;
};

// The current address book as a menu sees it.
struct PeerMenuBook {
  bool writable = false;
  bool personal = false;
  bool hasTags = false;
  // A writable book is left once the current one is taken out (on the address-book tab).
  bool otherWritable = false;
};

// Everything the entries depend on besides the peer, read when the menu opens.
struct PeerMenuFacts {
  PeerTabIndex tab = PeerTabIndex::recent;
  AccessProfile profile = AccessProfile::guest;
  bool signedIn = false;
  bool fav = false;          // the ID is among the stored favourites
  bool hasPassword = false;  // the core remembers a password for the ID
  PeerMenuBook book;
};

// The entries of the tab's menu in their order.
std::vector<PeerMenuItem> peerCardMenuItems(const Peer& peer, const PeerMenuFacts& facts);

// The window around the menus. `of` fills every hook that the shell has; the dialogs of
// the address books, rename and delete confirmation come from their owners.
struct PeerCardMenuEnv {
  InstanceContext* ctx = nullptr;
  AbModel* ab = nullptr;  // no book at all when null
  std::function<QString(const QString&)> translate;
  std::function<void(const QString&)> toast;
  std::function<void(const QString&)> redToast;
  std::function<QString()> userName;
  std::function<AccessProfile()> accessProfile;
  std::function<bool()> isCustomClient;
  // The window's peer tab model has the address-book tab as its current tab.
  std::function<bool()> abTabIsCurrent;
  std::function<QCoro::Task<>(Peer peer, PeerTabIndex tab, ConnectKinds kinds)> connectInPeerTab;
  // The shared dialogs. renameDialog calls `submit` with the trimmed name; deleteConfirmDialog
  // awaits `submit` on OK before it closes.
  std::function<void(QString oldName, std::function<QCoro::Task<>(QString)> submit)> renameDialog;
  std::function<void(QString title, std::function<QCoro::Task<>()> submit)> deleteConfirmDialog;
  std::function<void(std::vector<Peer> peers)> addPeersToAbDialog;
  std::function<void(AbJson initialTags, std::function<QCoro::Task<>(AbJson)> submit)> editAbTagDialog;
  std::function<void(QString id)> editAbPeerNoteDialog;
  std::function<void(QString bookName, Peer peer)> setSharedAbPasswordDialog;

  static PeerCardMenuEnv of(InstanceContext& ctx, AbModel* ab);
};

// Every entry's insets: 12 on the left, 3 on the right.
inline const QMargins kPeerMenuPadding{12, 0, 3, 0};
inline constexpr const char* kForceAlwaysRelayOption = "force-always-relay";

QCoro::Task<PeerMenuFacts> readPeerMenuFacts(PeerCardMenuEnv env, Peer peer, PeerTabIndex tab);

// The menu-entry models of the card, built anew at every opening.
QCoro::Task<std::vector<std::shared_ptr<MenuEntryBase>>> buildPeerCardMenu(PeerCardMenuEnv env, Peer peer,
                                                                           PeerTabIndex tab);

// Opens the card's menu at `at` (in `context`'s window) and completes when it closes.
QCoro::Task<> showPeerCardMenu(QWidget* context, PeerCardMenuEnv env, Peer peer, PeerTabIndex tab, QPointF at);

// The entries' actions, each as the menu runs it after closing.
namespace peer_menu {
QCoro::Task<> addFav(PeerCardMenuEnv env, QString id);
QCoro::Task<> removeFav(PeerCardMenuEnv env, QString id, PeerTabIndex tab);
// The rename dialog's submit: old and new name as the dialog had them.
QCoro::Task<> applyRename(PeerCardMenuEnv env, QString id, PeerTabIndex tab, QString oldName, QString newName);
QCoro::Task<> rename(PeerCardMenuEnv env, QString id, PeerTabIndex tab);
QCoro::Task<QString> getAlias(PeerCardMenuEnv env, QString id, PeerTabIndex tab);
QCoro::Task<> forgetPassword(PeerCardMenuEnv env, QString id, PeerTabIndex tab);
QCoro::Task<bool> isForceAlwaysRelay(PeerCardMenuEnv env, QString id);
QCoro::Task<> setForceAlwaysRelay(PeerCardMenuEnv env, QString id, bool on);
void wol(PeerCardMenuEnv env, QString id);
// The confirmation dialog's submit.
QCoro::Task<> applyDelete(PeerCardMenuEnv env, QString id, PeerTabIndex tab);
QString deleteTitle(const PeerCardMenuEnv& env, const Peer& peer);
QString existInText(const PeerCardMenuEnv& env, const QString& id);
void showExistIn(PeerCardMenuEnv env, QString text);
}  // namespace peer_menu

}  // namespace korvane
