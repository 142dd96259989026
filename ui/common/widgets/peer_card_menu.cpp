/*
 * Builds the popup menu of one peer and carries out its entries. Opening runs in three steps:
 * facts about favourites, password, account and address book are gathered, partly by waiting on
 * the core; a pure function turns them into an ordered list of actions; and a loop turns that list
 * into entry objects whose closures hold copies of what they need. A click then starts work
 * against the core or the address book, or opens a dialog through a hook of the environment,
 * usually with a coroutine as its submit. An empty dialog hook is noted with the shell instead of
 * being called.
 */
#include "common/widgets/peer_card_menu.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <string>
#include <utility>

#include "common/tasks.hpp"
#include "common/widgets/peer_card.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

constexpr char16_t kStarGlyph = 0xE838;
constexpr char16_t kStarBorderGlyph = 0xE83A;
constexpr char16_t kDeleteGlyph = 0xE872;
const QColor kDeleteRed{0xFF, 0x44, 0x25};

std::string s(const QString& t) { return t.toStdString(); }
QString q(const std::string& t) { return QString::fromStdString(t); }

}  // namespace

// The order of the add calls is the order of the menu. For a recent peer that is no favourite and
// has no stored password, with a signed-in user whose profile forbids advanced sessions, the
// result is Connect, Always connect via relay, divider, Rename, Add to Favorites, Add to address
// book, divider, Delete.
std::vector<PeerMenuItem> peerCardMenuItems(const Peer& peer, const PeerMenuFacts& f) {
  using A = PeerMenuAction;
  using T = PeerTabIndex;
  const bool adv = advancedSessionAllowed(f.profile);
  const bool recentOrFav = f.tab == T::recent || f.tab == T::fav;
  const bool ab = f.tab == T::ab;
  const bool abWritable = ab && f.book.writable;
  std::vector<PeerMenuItem> out;
  auto add = [&](A a, QString text, QString suffix = {}) { out.push_back({a, std::move(text), std::move(suffix)}); };

  // With an alias the card hides the ID, so the ID goes into the suffix, which is not translated:
  // alias "Office" and ID 123 give "Connect 123", no alias gives plain "Connect".
  add(A::connect, "Connect", peer.alias.isEmpty() ? QString() : " " + peer.id);
  if (adv) {
    add(A::transferFile, "Transfer file");
    add(A::viewCamera, "View camera");
    add(A::terminal, "Terminal", " (beta)");
    // The platform is compared by its exact text. A peer with an empty platform therefore gets TCP
    // tunneling but not the administrator terminal.
    if (peer.platform == "Windows") add(A::terminalAdmin, "Terminal (Run as administrator)", " (beta)");
    if (peer.platform != "Android") add(A::tcpTunneling, "TCP tunneling");
  }
  add(A::forceAlwaysRelay, "Always connect via relay");
  // On the discovered tab no divider is added here, so WOL follows the relay switch directly. The
  // group tab gets neither.
  if (recentOrFav || abWritable) add(A::divider, {});
  if (f.tab == T::lan) add(A::wol, "WOL");
  if (recentOrFav || abWritable) add(A::rename, "Rename");
  // Recent and favourite peers ask whether the core remembers a password. In the address book the
  // peer's own hash counts, and that for a writable personal book alone; the remaining tabs fail
  // both tests.
  if (recentOrFav ? f.hasPassword : (abWritable && f.book.personal && !peer.hash.isEmpty()))
    add(A::forgetPassword, "Forget Password");
  if (abWritable && !f.book.personal)
    add(A::sharedPassword, peer.password.isEmpty() ? "Set shared password" : "Change Password");
  if (abWritable && f.book.hasTags) add(A::editTag, "Edit Tag");
  if (abWritable) add(A::editNote, "Edit note");
  const bool favTabs = f.tab == T::recent || f.tab == T::lan;
  // The favourites tab offers removal without looking at f.fav, which readPeerMenuFacts leaves
  // false there. Recent and discovered peers get exactly one of the two entries, address-book and
  // group peers get neither.
  if (f.tab == T::fav || (favTabs && f.fav)) add(A::removeFav, "Remove from Favorites");
  if (favTabs && !f.fav) add(A::addFav, "Add to Favorites");
  // Inside the address book the entry needs a second writable book to copy to; elsewhere being
  // signed in is enough, and the list of books is not consulted.
  if (ab ? f.book.otherWritable : f.signedIn) add(A::addToAb, "Add to address book");
  if (ab) add(A::existIn, "Exist in");
  if (f.tab != T::group && (!ab || f.book.writable)) {
    add(A::divider, {});
    add(A::remove, "Delete");
  }
  return out;
}

// The closures keep the raw context pointer, so the context must outlive each copy of the
// environment. The dialog hooks and abTabIsCurrent stay empty here and have to be set by the
// caller before the menu is used.
PeerCardMenuEnv PeerCardMenuEnv::of(InstanceContext& ctx, AbModel* ab) {
  PeerCardMenuEnv env;
  InstanceContext* c = &ctx;
  env.ctx = c;
  env.ab = ab;
  env.translate = [c](const QString& t) { return c->translator().translate(t); };
  env.toast = [c](const QString& t) { showToast(*c, t); };
  env.redToast = [c](const QString& t) { showToast(*c, t, {0, 0.8}, QColor::fromRgba(kToastRed)); };
  env.userName = [c] { return userModelOf(*c).userName(); };
  env.accessProfile = [c] { return storedAccessProfileFromLocalOptions(*c); };
  env.isCustomClient = [c] { return c->options().isCustomClient(); };
  // Not a coroutine itself: the task must not refer to this closure, which copies of the
  // environment outlive or not.
  env.connectInPeerTab = [c, ab](Peer peer, PeerTabIndex tab, ConnectKinds kinds) {
    // The peer is moved into a shared object that the session's task can hold, so the task does
    // not depend on the card or list the peer came from.
    return korvane::connectInPeerTab(*c, ab, std::make_shared<Peer>(std::move(peer)), tab, kinds);
  };
  return env;
}

// The arguments are taken by value because the coroutine goes on after its caller's references may
// have ended. Facts that a tab's menu does not use are not asked from the core and keep their
// defaults.
QCoro::Task<PeerMenuFacts> readPeerMenuFacts(PeerCardMenuEnv env, Peer peer, PeerTabIndex tab) {
  PeerMenuFacts f;
  f.tab = tab;
  // Without the hook the profile falls back to guest, and without a userName hook the user counts
  // as signed out.
  f.profile = env.accessProfile ? env.accessProfile() : AccessProfile::guest;
  f.signedIn = env.userName && !env.userName().isEmpty();
  auto& core = env.ctx->bind();
  if (tab == PeerTabIndex::recent || tab == PeerTabIndex::lan) {
    auto reading = core.mainGetFav();
    bridge::StringList favs = co_await reading;
    auto list = favs.toVector();
    f.fav = std::find(list.begin(), list.end(), s(peer.id)) != list.end();
  }
  if (tab == PeerTabIndex::recent || tab == PeerTabIndex::fav) {
    auto asking = core.mainPeerHasPassword(s(peer.id));
    f.hasPassword = co_await asking;
  }
  // The book is looked at after the last wait: a pull may have replaced it meanwhile.
  if (env.ab) {
    BaseAb& cur = env.ab->current();
    f.book.writable = env.ab->isWritable(cur);
    f.book.personal = cur.isPersonal();
    f.book.hasTags = !env.ab->currentAbTags().empty();
    std::vector<QString> names = env.ab->addressBooksCanWrite();
    // When the hook is empty, the tab the menu was opened from decides instead. Example: with
    // writable books "Home" and "Team" and "Team" current on the address-book tab, "Home" remains
    // and otherWritable is true; with "Team" alone nothing remains and it is false.
    const bool takeOut = env.abTabIsCurrent ? env.abTabIsCurrent() : tab == PeerTabIndex::ab;
    if (takeOut) std::erase(names, env.ab->currentName());
    f.book.otherWritable = !names.empty();
  }
  co_return f;
}

namespace peer_menu {

namespace {

// Falls back to the untranslated text when the environment has no translator.
QString tr(const PeerCardMenuEnv& env, const QString& t) { return env.translate ? env.translate(t) : t; }

void toastSuccessful(const PeerCardMenuEnv& env) {
  if (env.toast) env.toast(tr(env, "Successful"));
}

// Reloads the tab's list after a rename.
QCoro::Task<> update(PeerCardMenuEnv env, PeerTabIndex tab) {
  auto& core = env.ctx->bind();
  if (tab == PeerTabIndex::recent) {
    auto load = core.mainLoadRecentPeers();
    co_await load;
  } else if (tab == PeerTabIndex::fav) {
    auto load = core.mainLoadFavPeers();
    co_await load;
  }
}

// Records the name of an empty hook with the shell, so a click on an entry without its dialog
// leaves a trace and does not call an empty std::function, which would throw.
void unset(const PeerCardMenuEnv& env, const char* hook) { shellOf(*env.ctx).noteUnset(hook); }

// A free coroutine keeps ab, id and tags in its own frame; a coroutine lambda would read its
// captures through a closure that may be gone after the first wait. The outcome of the change is
// dropped.
QCoro::Task<> changeTags(AbModel* ab, QString id, AbJson tags) {
  if (!ab) co_return;
  auto change = ab->changeTagForPeers({id}, std::move(tags));
  co_await std::move(change);
}

}  // namespace

// The core stores the favourites as one whole list, so it is read, extended and written back. An
// ID that is already there is not written twice, yet the success toast still appears.
QCoro::Task<> addFav(PeerCardMenuEnv env, QString id) {
  auto& core = env.ctx->bind();
  auto reading = core.mainGetFav();
  bridge::StringList stored = co_await reading;
  std::vector<std::string> favs = stored.toVector();
  if (std::find(favs.begin(), favs.end(), s(id)) == favs.end()) {
    favs.push_back(s(id));
    auto store = core.mainStoreFav(favs);
    co_await store;
  }
  toastSuccessful(env);
}

QCoro::Task<> removeFav(PeerCardMenuEnv env, QString id, PeerTabIndex tab) {
  auto& core = env.ctx->bind();
  auto reading = core.mainGetFav();
  bridge::StringList stored = co_await reading;
  std::vector<std::string> favs = stored.toVector();
  auto it = std::find(favs.begin(), favs.end(), s(id));
  if (it != favs.end()) {
    favs.erase(it);
    auto store = core.mainStoreFav(favs);
    co_await store;
    // The favourites list is reloaded just when it is the tab the action came from; on the other
    // tabs the stored list changes and the reload is left out.
    if (tab == PeerTabIndex::fav) {
      auto load = core.mainLoadFavPeers();
      co_await load;
    }
  }
  toastSuccessful(env);
}

// An address-book peer takes its alias from the book, the others from the core's peer option. An
// ID the book does not hold, or no book at all, gives an empty name.
QCoro::Task<QString> getAlias(PeerCardMenuEnv env, QString id, PeerTabIndex tab) {
  if (tab == PeerTabIndex::ab) {
    PeerPtr p = env.ab ? env.ab->find(id) : nullptr;
    co_return p ? p->alias : QString();
  }
  auto reading = env.ctx->bind().mainGetPeerOption(s(id), "alias");
  std::string alias = co_await reading;
  co_return q(alias);
}

// An unchanged name ends the work before anything is written or reported. On the address-book tab
// the new alias goes to the book first and then to the core, with no toast from here; the other
// tabs write the core, report success and then reload their list.
QCoro::Task<> applyRename(PeerCardMenuEnv env, QString id, PeerTabIndex tab, QString oldName, QString newName) {
  if (newName == oldName) co_return;
  auto& core = env.ctx->bind();
  if (tab == PeerTabIndex::ab) {
    if (env.ab) {
      auto change = env.ab->changeAlias(id, newName);
      co_await std::move(change);
    }
    auto local = core.mainSetPeerAlias(s(id), s(newName));
    co_await local;
    co_return;
  }
  auto local = core.mainSetPeerAlias(s(id), s(newName));
  co_await local;
  toastSuccessful(env);
  auto reload = update(env, tab);
  co_await std::move(reload);
}

// The current alias is read before the dialog opens, since the dialog shows it and applyRename
// compares against it. This task is done once the dialog hook returns; the renaming itself runs in
// the task the submit closure hands out.
QCoro::Task<> rename(PeerCardMenuEnv env, QString id, PeerTabIndex tab) {
  auto reading = getAlias(env, id, tab);
  QString oldName = co_await std::move(reading);
  if (!env.renameDialog) {
    unset(env, "renameDialog");
    co_return;
  }
  env.renameDialog(oldName, [env, id, tab, oldName](QString newName) {
    return applyRename(env, id, tab, oldName, std::move(newName));
  });
}

// Clears the password in two places: the hash in the personal address book and the one the core
// remembers. The toast follows the book's answer alone, and the failure toast is limited to the
// address-book tab.
QCoro::Task<> forgetPassword(PeerCardMenuEnv env, QString id, PeerTabIndex tab) {
  bool cleared = false;
  if (env.ab) {
    auto change = env.ab->changePersonalHashPassword(id, QString());
    cleared = co_await std::move(change);
  }
  auto forget = env.ctx->bind().mainForgetPassword(s(id));
  co_await forget;
  if (cleared) {
    toastSuccessful(env);
  } else if (tab == PeerTabIndex::ab && env.redToast) {
    env.redToast(tr(env, "Failed"));
  }
}

QCoro::Task<bool> isForceAlwaysRelay(PeerCardMenuEnv env, QString id) {
  auto reading = env.ctx->bind().mainGetPeerOption(s(id), kForceAlwaysRelayOption);
  std::string v = co_await reading;
  co_return option2bool(kForceAlwaysRelayOption, q(v));
}

QCoro::Task<> setForceAlwaysRelay(PeerCardMenuEnv env, QString id, bool on) {
  // The custom-client flag goes into the option's text form, so it must be known before the value
  // is written. Without the hook it is read from the instance's options.
  const bool custom = env.isCustomClient ? env.isCustomClient() : env.ctx->options().isCustomClient();
  const QString value = bool2option(kForceAlwaysRelayOption, on, custom);
  auto write = env.ctx->bind().mainSetPeerOption(s(id), kForceAlwaysRelayOption, s(value));
  co_await write;
  toastSuccessful(env);
}

// Starts the call and returns at once; the log is handed along for the detached task, and the user
// gets no toast.
void wol(PeerCardMenuEnv env, QString id) {
  detachAwait(env.ctx->bind().mainWol(s(id)), &env.ctx->log(), "main_wol");
}

// What is removed depends on the tab: the peer itself on the recent tab, just its favourite mark
// on the favourites tab, the discovery entry on the discovered tab. The reloads are detached, so
// the toast does not wait for them.
QCoro::Task<> applyDelete(PeerCardMenuEnv env, QString id, PeerTabIndex tab) {
  auto& core = env.ctx->bind();
  switch (tab) {
    case PeerTabIndex::recent: {
      auto remove = core.mainRemovePeer(s(id));
      co_await remove;
      detachAwait(core.mainLoadRecentPeers(), &env.ctx->log(), "main_load_recent_peers");
      break;
    }
    case PeerTabIndex::fav: {
      auto reading = core.mainGetFav();
      bridge::StringList stored = co_await reading;
      std::vector<std::string> favs = stored.toVector();
      auto it = std::find(favs.begin(), favs.end(), s(id));
      if (it != favs.end()) {
        favs.erase(it);
        auto store = core.mainStoreFav(favs);
        co_await store;
        detachAwait(core.mainLoadFavPeers(), &env.ctx->log(), "main_load_fav_peers");
      }
      break;
    }
    case PeerTabIndex::lan: {
      auto remove = core.mainRemoveDiscovered(s(id));
      co_await remove;
      detachAwait(core.mainLoadLanPeers(), &env.ctx->log(), "main_load_lan_peers");
      break;
    }
    case PeerTabIndex::ab: {
      if (env.ab) {
        auto remove = env.ab->deletePeers({id});
        co_await std::move(remove);
      }
      co_return;  // the book reports its own outcome
    }
    case PeerTabIndex::group:
      break;
  }
  toastSuccessful(env);
}

// Alias "Office" gives the translated "Delete" followed by “Office”?, and a peer without an alias
// shows its formatted ID between the quotes.
QString deleteTitle(const PeerCardMenuEnv& env, const Peer& peer) {
  const QString name = peer.alias.isEmpty() ? formatID(peer.id) : peer.alias;
  return tr(env, "Delete") + " \u201C" + name + "\u201D?";
}

QString existInText(const PeerCardMenuEnv& env, const QString& id) {
  if (!env.ab) return {};
  QStringList names;
  for (const QString& n : env.ab->idExistIn(id)) names.push_back(n);
  return names.join(", ");
}

void showExistIn(PeerCardMenuEnv env, QString text) {
  InstanceContext& ctx = *env.ctx;
  const QString title = tr(env, "Exist in");
  // The builder captures title and text by value because it may run after showExistIn has
  // returned. The OK button and submit close with true, cancelling closes with an empty result.
  dialogManagerOf(ctx).show<bool>([&ctx, title, text](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* heading = new QLabel(title);
    heading->setObjectName("title");
    // Book names come from the server: shown as plain text, never as links.
    auto* content = new QLabel;
    content->setObjectName("existIn");
    content->setTextFormat(Qt::PlainText);
    content->setWordWrap(true);
    content->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = content->font();
    font.setPixelSize(15);
    content->setFont(font);
    content->setText(text);
    auto done = [close] { close(true); };
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = heading;
    f.content = content;
    auto* ok = dialogButton(ctx, "OK", done);
    ok->setObjectName("OK");
    f.actions = {ok};
    f.maxContentWidth = 500;
    f.onSubmit = done;
    f.onCancel = cancel;
    auto* dialog = new CustomAlertDialog(std::move(f));
    dialog->setObjectName("ExistInDialog");
    return dialog;
  });
}

}  // namespace peer_menu

namespace {

// A label, with an icon at its right when given.
QWidget* entryLabel(const QString& text, const MenuTextStyle& style, std::optional<char16_t> icon,
                    std::optional<QColor> color) {
  MenuTextStyle st = style;
  if (color) st.color = *color;
  auto* label = new QLabel(text);
  applyTextStyle(label, st);
  if (!icon) return label;
  auto* row = new QWidget;
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(6);
  lay->addWidget(label);
  lay->addStretch(1);
  auto* glyph = new QLabel(row);
  glyph->setObjectName("icon");
  glyph->setPixmap(materialPixmap(*icon, 16, color ? *color : (st.color.isValid() ? st.color : QColor(Qt::black))));
  lay->addWidget(glyph);
  // The row is a plain widget without a text of its own, so the label's text is also put in a
  // property under which it can be read from the row.
  row->setProperty("text", text);
  return row;
}

}  // namespace

QCoro::Task<std::vector<std::shared_ptr<MenuEntryBase>>> buildPeerCardMenu(PeerCardMenuEnv env, Peer peer,
                                                                           PeerTabIndex tab) {
  using A = PeerMenuAction;
  auto reading = readPeerMenuFacts(env, peer, tab);
  PeerMenuFacts facts = co_await std::move(reading);
  // Collected while the menu is built and kept in the closure, so a later click shows the books as
  // they were at opening.
  const QString existIn = tab == PeerTabIndex::ab ? peer_menu::existInText(env, peer.id) : QString();
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  DebugLog* log = &env.ctx->log();
  for (const PeerMenuItem& item : peerCardMenuItems(peer, facts)) {
    if (item.action == A::divider) {
      out.push_back(std::make_shared<MenuEntryDivider>());
      continue;
    }
    const QString text = peer_menu::tr(env, item.text) + item.suffix;
    if (item.action == A::forceAlwaysRelay) {
      const QString id = peer.id;
      // The switch reads its state from the core through the first closure and writes through the
      // second, so facts needs no field for it.
      auto sw = makeMenuEntrySwitch(
          text, [env, id] { return peer_menu::isForceAlwaysRelay(env, id); },
          [env, id](bool on) { return peer_menu::setForceAlwaysRelay(env, id, on); });
      sw->padding = kPeerMenuPadding;
      sw->dismissOnClicked = true;
      out.push_back(sw);
      continue;
    }
    auto button = std::make_shared<MenuEntryButton>();
    button->padding = kPeerMenuPadding;
    button->dismissOnClicked = true;
    std::optional<char16_t> icon;
    std::optional<QColor> color;
    if (item.action == A::removeFav) icon = kStarGlyph;
    if (item.action == A::addFav) icon = kStarBorderGlyph;
    if (item.action == A::remove) {
      icon = kDeleteGlyph;
      color = kDeleteRed;
    }
    button->labelBuilder = [text, icon, color](const MenuTextStyle& st) { return entryLabel(text, st, icon, color); };
    const QString id = peer.id;
    // The administrator setting has to be made before the session starts, so it comes ahead of the
    // connect call. The connecting task is detached because a menu action returns nothing to wait
    // for.
    auto connectWith = [env, peer, tab, log](ConnectKinds kinds, bool admin) {
      if (admin) setEnvTerminalAdmin(*env.ctx);
      if (!env.connectInPeerTab) return;
      detach(env.connectInPeerTab(peer, tab, kinds), log, "connectInPeerTab");
    };
    switch (item.action) {
      case A::connect:
        button->action = [connectWith] { connectWith({}, false); };
        break;
      case A::transferFile:
        button->action = [connectWith] { connectWith({.isFileTransfer = true}, false); };
        break;
      case A::viewCamera:
        button->action = [connectWith] { connectWith({.isViewCamera = true}, false); };
        break;
      case A::terminal:
        button->action = [connectWith] { connectWith({.isTerminal = true}, false); };
        break;
      case A::terminalAdmin:
        button->action = [connectWith] { connectWith({.isTerminal = true}, true); };
        break;
      case A::tcpTunneling:
        button->action = [connectWith] { connectWith({.isTcpTunneling = true}, false); };
        break;
      case A::wol:
        button->action = [env, id] { peer_menu::wol(env, id); };
        break;
      case A::rename:
        button->action = [env, id, tab, log] { detach(peer_menu::rename(env, id, tab), log, "rename"); };
        break;
      case A::forgetPassword:
        button->action = [env, id, tab, log] {
          detach(peer_menu::forgetPassword(env, id, tab), log, "forgetPassword");
        };
        break;
      case A::sharedPassword:
        button->action = [env, peer] {
          if (!env.setSharedAbPasswordDialog) return peer_menu::unset(env, "setSharedAbPasswordDialog");
          env.setSharedAbPasswordDialog(env.ab ? env.ab->currentName() : QString(), peer);
        };
        break;
      case A::editTag:
        button->action = [env, id] {
          if (!env.editAbTagDialog) return peer_menu::unset(env, "editAbTagDialog");
          // The tags are read at the click, not when the menu is built, so the dialog starts from
          // the book's present state. Without a book it starts from an empty array.
          AbJson tags = env.ab ? env.ab->getPeerTags(id) : AbJson::array();
          AbModel* ab = env.ab;
          env.editAbTagDialog(tags, [ab, id](AbJson chosen) { return peer_menu::changeTags(ab, id, std::move(chosen)); });
        };
        break;
      case A::editNote:
        button->action = [env, id] {
          if (!env.editAbPeerNoteDialog) return peer_menu::unset(env, "editAbPeerNoteDialog");
          env.editAbPeerNoteDialog(id);
        };
        break;
      case A::removeFav:
        button->action = [env, id, tab, log] { detach(peer_menu::removeFav(env, id, tab), log, "removeFav"); };
        break;
      case A::addFav:
        button->action = [env, id, log] { detach(peer_menu::addFav(env, id), log, "addFav"); };
        break;
      case A::addToAb:
        button->action = [env, peer] {
          if (!env.addPeersToAbDialog) return peer_menu::unset(env, "addPeersToAbDialog");
          env.addPeersToAbDialog({Peer::copy(peer)});
        };
        break;
      case A::existIn:
        button->action = [env, existIn] { peer_menu::showExistIn(env, existIn); };
        break;
      case A::remove:
        button->action = [env, peer, id, tab] {
          if (!env.deleteConfirmDialog) return peer_menu::unset(env, "deleteConfirmDialog");
          env.deleteConfirmDialog(peer_menu::deleteTitle(env, peer),
                                  [env, id, tab] { return peer_menu::applyDelete(env, id, tab); });
        };
        break;
      // Both were dealt with at the top of the loop and cannot arrive here; they are listed so
      // that the switch names each action and a compiler can warn about a new one.
      case A::divider:
      case A::forceAlwaysRelay:
        break;
    }
    out.push_back(button);
  }
  co_return out;
}

// The entries are complete before the menu is shown, so it appears after the core has answered.
// They are built anew for each opening and held by the items closure, which turns them into
// widgets on request.
QCoro::Task<> showPeerCardMenu(QWidget* context, PeerCardMenuEnv env, Peer peer, PeerTabIndex tab, QPointF at) {
  auto building = buildPeerCardMenu(env, peer, tab);
  std::vector<std::shared_ptr<MenuEntryBase>> entries = co_await std::move(building);
  QPointer<QWidget> guard(context);
  if (!guard) co_return;
  auto items = [entries, guard](const MenuNavigator& nav) {
    return buildMenuEntries(entries, guard, MenuConfig{.separatorHeight = 3}, nav);
  };
  auto showing = showMenu(context, items, at, 8);
  co_await std::move(showing);
}

}  // namespace korvane
