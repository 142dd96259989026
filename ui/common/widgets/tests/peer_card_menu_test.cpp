// The peer card's menu: the entries of every tab for every account and book, and each
// entry's action against the stand-in core (and the fake account server for the books),
// with pictures of the opened menus.
#include <QCheckBox>
#include <QLabel>
#include <QStringList>

#include <set>

#include <gtest/gtest.h>

#include "main/multi_window_manager.hpp"

#include "account_server_fixture.hpp"
#include "common/widgets/peer_card_menu.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "dialog_fixture.hpp"
#include "main/http_env.hpp"
#include "main/theme.hpp"
#include "models/http_service.hpp"

namespace korvane::testing {
namespace {

using A = PeerMenuAction;
using T = PeerTabIndex;

// "Connect|Always connect via relay|-|Delete": the entries' texts, "-" for a divider.
QString joined(const std::vector<PeerMenuItem>& items) {
  // An empty list gives an empty string. Text and suffix are run together, so the rows check what
  // an entry reads as and not how it is split between the two fields.
  QStringList out;
  for (auto& i : items) out << (i.action == A::divider ? QString("-") : i.text + i.suffix);
  return out.join("|");
}

// The five strings go by position, so swapped arguments still compile: a hash is the fourth and a
// password the fifth. The default platform matters for rows with advanced entries, where "Mac OS"
// brings the tunnel but no administrator terminal.
Peer peerOf(QString id, QString platform = "Mac OS", QString alias = {}, QString hash = {}, QString password = {}) {
  Peer p;
  p.id = std::move(id);
  p.platform = std::move(platform);
  p.alias = std::move(alias);
  p.hash = std::move(hash);
  p.password = std::move(password);
  return p;
}

// Checks the pure step from a peer and its facts to a list of entries, with no window, core or
// book. The whole joined string is compared, so a wrong order or a stray divider fails as surely
// as a missing entry.
TEST(PeerCardMenuItems, EntriesOfEveryTabAccountAndBook) {
  using P = AccessProfile;
  const QString relay = "Always connect via relay";
  // Ends with a "|" so that the next entry can follow directly, while the relay text carries no
  // bar of its own. Moving adv within a row therefore means checking the bars around it.
  const QString adv = "Transfer file|View camera|Terminal (beta)|";
  struct Row {
    const char* label;
    Peer peer;
    PeerMenuFacts facts;
    QString expected;
  };
  // Neither book has tags or another writable book beside it, so rows using them expect no "Edit
  // Tag" and no "Add to address book", even when signed in.
  PeerMenuBook personal{.writable = true, .personal = true};
  PeerMenuBook shared{.writable = true, .personal = false};
  // Facts left out of a row keep their defaults. The password entry depends on the book: the
  // personal row gets "Forget Password" from the hash "h", while a shared writable book ignores
  // that hash and goes by the password, giving "Set shared password" when it is empty and "Change
  // Password" for "pw".
  const Row rows[] = {
      {"recent, guest", peerOf("1"), {.tab = T::recent, .profile = P::guest},
       "Connect|" + relay + "|-|Rename|Add to Favorites|-|Delete"},
      {"recent, client on Windows: no advanced entries", peerOf("1", "Windows"), {.tab = T::recent, .profile = P::client},
       "Connect|" + relay + "|-|Rename|Add to Favorites|-|Delete"},
      {"recent, admin, Windows, alias, fav, password, signed in", peerOf("123", "Windows", "Box"),
       {.tab = T::recent, .profile = P::admin, .signedIn = true, .fav = true, .hasPassword = true},
       "Connect 123|" + adv + "Terminal (Run as administrator) (beta)|TCP tunneling|" + relay +
           "|-|Rename|Forget Password|Remove from Favorites|Add to address book|-|Delete"},
      {"recent, technician, Android: no admin terminal, no tunnel", peerOf("1", "Android"),
       {.tab = T::recent, .profile = P::technician}, "Connect|" + adv + relay + "|-|Rename|Add to Favorites|-|Delete"},
      {"recent, technician, Mac OS: tunnel only", peerOf("1", "Mac OS"), {.tab = T::recent, .profile = P::technician},
       "Connect|" + adv + "TCP tunneling|" + relay + "|-|Rename|Add to Favorites|-|Delete"},
      {"fav, guest: always Remove", peerOf("1"), {.tab = T::fav, .profile = P::guest},
       "Connect|" + relay + "|-|Rename|Remove from Favorites|-|Delete"},
      {"fav, password, signed in", peerOf("1"), {.tab = T::fav, .signedIn = true, .hasPassword = true},
       "Connect|" + relay + "|-|Rename|Forget Password|Remove from Favorites|Add to address book|-|Delete"},
      {"lan, not fav: WOL right after the switch", peerOf("1"), {.tab = T::lan, .hasPassword = true},
       "Connect|" + relay + "|WOL|Add to Favorites|-|Delete"},
      {"lan, fav, signed in", peerOf("1"), {.tab = T::lan, .signedIn = true, .fav = true},
       "Connect|" + relay + "|WOL|Remove from Favorites|Add to address book|-|Delete"},
      {"group, guest", peerOf("1"), {.tab = T::group, .hasPassword = true}, "Connect|" + relay},
      {"group, signed in", peerOf("1"), {.tab = T::group, .signedIn = true}, "Connect|" + relay + "|Add to address book"},
      {"group, admin on Windows", peerOf("1", "Windows"), {.tab = T::group, .profile = P::admin},
       "Connect|" + adv + "Terminal (Run as administrator) (beta)|TCP tunneling|" + relay},
      {"ab personal, hash, tags, another writable book", peerOf("1", "Linux", "", "h"),
       {.tab = T::ab, .signedIn = true, .book = {.writable = true, .personal = true, .hasTags = true, .otherWritable = true}},
       "Connect|" + relay + "|-|Rename|Forget Password|Edit Tag|Edit note|Add to address book|Exist in|-|Delete"},
      {"ab personal without hash or tags", peerOf("1"), {.tab = T::ab, .signedIn = true, .fav = true, .book = personal},
       "Connect|" + relay + "|-|Rename|Edit note|Exist in|-|Delete"},
      {"ab shared read-only", peerOf("1", "Mac OS", "", "h", "p"),
       {.tab = T::ab, .signedIn = true, .book = {.hasTags = true, .otherWritable = true}},
       "Connect|" + relay + "|Add to address book|Exist in"},
      {"ab shared writable, no password", peerOf("1", "Mac OS", "", "h"),
       {.tab = T::ab, .book = {.writable = true, .hasTags = true}},
       "Connect|" + relay + "|-|Rename|Set shared password|Edit Tag|Edit note|Exist in|-|Delete"},
      {"ab shared writable, password", peerOf("1", "Mac OS", "", "", "pw"), {.tab = T::ab, .book = shared},
       "Connect|" + relay + "|-|Rename|Change Password|Edit note|Exist in|-|Delete"},
      {"ab placeholder book", peerOf("1"), {.tab = T::ab, .signedIn = true}, "Connect|" + relay + "|Exist in"},
      {"ab, admin, alias", peerOf("77", "Windows", "Lab"), {.tab = T::ab, .profile = P::admin, .book = shared},
       "Connect 77|" + adv + "Terminal (Run as administrator) (beta)|TCP tunneling|" + relay +
           "|-|Rename|Set shared password|Edit note|Exist in|-|Delete"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Compared as std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(joined(peerCardMenuItems(r.peer, r.facts)).toStdString(), r.expected.toStdString());
  }
}

// ---- the window, the core and the books -----------------------------------------------------

struct Toast {
  QString text;
  // Tells which callback raised the toast: set by redToast, clear by toast.
  bool red;
};

// Runs the menu's functions against the core in ctx and records what they ask of the window:
// toasts, connections, and the submit callbacks of the rename and delete dialogs. A test sets user
// and profile, builds an env(), runs a task to its end and then compares the records, the core's
// stored values and the journal of core calls.
class PeerMenuTest : public DialogTest {
 protected:
  void TearDown() override {
    // The model goes first, since its environment holds raw pointers into ctx and may send to the
    // server. The base class's teardown comes last for the same reason.
    book.reset();
    server.reset();
    DialogTest::TearDown();
  }

  AbEnv abEnv() {
    AbEnv e;
    // Decided when the environment is built, so a server has to exist before books() is called.
    // Without one, a request made by the model fails with an exception.
    if (server) {
      e.send = abHttpSender(httpEnv(*ctx));
    } else {
      e.send = [](QUrl, AbMethod, AbHeaders, std::optional<QString>) -> QCoro::Task<AbReply> {
        // The co_return below is never reached, but it makes the lambda a coroutine. The exception
        // therefore travels in the task and surfaces where the task is awaited, not at the call.
        throw std::runtime_error("no server");
        co_return AbReply{};
      };
    }
    InstanceContext* c = ctx;
    e.httpHeaders = [c] { return http::getHttpHeaders(c->bind()); };
    // Texts stay as their English keys, which is what the expected strings contain.
    e.translate = [](const QString& t) { return t; };
    e.toast = [this](const QString& t, AbToastKind) { abToasts.push_back(t); };
    // The model counts as signed in throughout; whether the menu does is decided separately by the
    // user field.
    e.isLogin = [] { return true; };
    e.networkError = [] { return QString(); };
    e.userName = [] { return QString("alice"); };
    e.signOut = []() -> QCoro::Task<> { co_return; };
    e.isCustomClient = [] { return false; };
    e.groupPeers = [] { return std::vector<PeerPtr>{}; };
    e.core = &ctx->platformFFI();
    e.log = &ctx->log();
    e.timers = &ctx->timers();
    return e;
  }
  // Replaces the previous model, so references to it and environments built on its address must
  // not be used afterwards. The table tests call this once per row to start without books.
  AbModel& books() {
    book = std::make_unique<AbModel>(abEnv());
    return *book;
  }
  // Adds a book without making it current; the caller sets currentName. The guid follows from the
  // name, "Team" giving "g-Team", and a personal book is filed under kPersonalAbName whatever name
  // is passed. The returned pointer lets a test fill in peers.
  std::shared_ptr<Ab> addBook(AbModel& m, QString name, int64_t rule, bool personal = false) {
    auto b = std::make_shared<Ab>(m, AbProfile{.guid = "g-" + name, .name = name, .owner = "bob", .rule = rule},
                                  personal);
    m.books.put(personal ? kPersonalAbName : name, b);
    return b;
  }
  // A signed-in window whose books live on the fake server, reached by the UI's own client.
  AbModel& serverBooks(const json& ab) {
    // The order matters: the server must exist before books() picks its sender, and the core must
    // point at it and hold the token before the pull starts.
    server = std::make_unique<FakeAccountServer>();
    server->setState({{"ab", ab}});
    pointCoreAt(ctx->bind(), *server);
    QCoro::waitFor(ctx->bind().mainSetLocalOption("access_token", "tok"));
    QCoro::waitFor(ctx->bind().mainSetLocalOption(http::kHttpOnCoreOption, "N"));
    AbModel& m = books();
    runTask(m.pullAb(ForcePullAb::listAndCurrent));
    // The pull's task may end while single books are still loading, so the model is handed out
    // once no book reports pulling.
    EXPECT_TRUE(pumpUntil([&] {
      bool busy = false;
      for (auto& [k, b] : m.books.items()) busy = busy || b->pulling;
      return !busy;
    }, 20000));
    return m;
  }

  // Starts from the real environment and replaces what would need a window, a translation or a
  // remote peer. The callbacks read user and profile when called, so a test may change these after
  // building the environment. Without a model, the menu runs as if there were no address book.
  PeerCardMenuEnv env(AbModel* ab = nullptr) {
    PeerCardMenuEnv e = PeerCardMenuEnv::of(*ctx, ab);
    e.translate = [](const QString& t) { return t; };
    e.toast = [this](const QString& t) { toasts.push_back({t, false}); };
    e.redToast = [this](const QString& t) { toasts.push_back({t, true}); };
    e.userName = [this] { return user; };
    e.accessProfile = [this] { return profile; };
    // Records the request and connects to nothing.
    e.connectInPeerTab = [this](Peer p, PeerTabIndex, ConnectKinds k) -> QCoro::Task<> {
      connects.push_back({p.id, k});
      co_return;
    };
    // No dialog opens. The old name and the submit callback are kept, and a test calls
    // renameSubmit with the typed name to play the user's confirmation.
    e.renameDialog = [this](QString old, std::function<QCoro::Task<>(QString)> submit) {
      renameOld = old;
      renameSubmit = std::move(submit);
    };
    e.deleteConfirmDialog = [this](QString title, std::function<QCoro::Task<>()> submit) {
      deleteTitle = title;
      deleteSubmit = std::move(submit);
    };
    return e;
  }

  // Awaits the task and turns a std::exception into text, so that a failure reaches the test's
  // thread of checks instead of staying in the task. It writes through the two pointers, so what
  // they point at must live until done is set.
  static QCoro::Task<> guarded(QCoro::Task<> t, bool* done, std::string* error) {
    try {
      co_await std::move(t);
    } catch (const std::exception& e) {
      *error = e.what();
    }
    *done = true;
  }
  // Runs the event loop until the task ends, since its replies may arrive through that loop. The
  // wrapper is held in g meanwhile, and an exception in the task shows up as a non-empty error.
  void runTask(QCoro::Task<> t) {
    bool done = false;
    std::string error;
    auto g = guarded(std::move(t), &done, &error);
    EXPECT_TRUE(pumpUntil([&] { return done; }, 20000));
    EXPECT_EQ(error, "");
  }
  // Runs a task and returns its result. If the task throws, runTask reports the failure and the
  // caller gets a default V, so the test goes on with an empty value rather than stopping here.
  template <typename V>
  V value(QCoro::Task<V> t) {
    std::optional<V> out;
    // Takes the task and the target as parameters, which live in the coroutine's frame; captures
    // would live in the lambda object instead.
    auto wrap = [](QCoro::Task<V> task, std::optional<V>* into) -> QCoro::Task<> {
      auto v = co_await std::move(task);
      *into = std::move(v);
    };
    runTask(wrap(std::move(t), &out));
    return out.value_or(V{});
  }
  std::vector<std::string> favs() { return await(ctx->bind().mainGetFav()).toVector(); }
  void storeFavs(std::vector<std::string> f) { await(ctx->bind().mainStoreFav(f)); }
  std::string peerOption(const std::string& id, const std::string& key) {
    return await(ctx->bind().mainGetPeerOption(id, key));
  }
  // The journal's calls of these names from the mark on, in order.
  std::vector<std::string> callsSince(std::size_t mark, std::set<std::string> names) {
    std::vector<std::string> out;
    json j = standin::journal();
    // Positions in the journal serve as marks, so a mark equal to its size gives an empty result.
    // Names outside the set are skipped, which means that a test notices an unwanted call only if
    // it lists that name.
    for (std::size_t i = mark; i < j.size(); ++i)
      if (names.count(j[i]["call"].get<std::string>())) out.push_back(j[i]["call"].get<std::string>());
    return out;
  }
  // The index the next call will get. Take it after the set-up, or the set-up's own stores are
  // counted as the action's.
  std::size_t mark() { return standin::journal().size(); }
  // A red toast "Failed" becomes "red:Failed", so one list of strings checks both the text and the
  // kind.
  std::vector<QString> toastTexts() {
    std::vector<QString> out;
    for (auto& t : toasts) out.push_back(t.red ? "red:" + t.text : t.text);
    return out;
  }

  // Declared before the model, so that members destroyed in reverse order also drop the model
  // first.
  std::unique_ptr<FakeAccountServer> server;
  std::unique_ptr<AbModel> book;
  std::vector<QString> abToasts;
  std::vector<Toast> toasts;
  // Empty means signed out for the menu. Tests that expect "Add to address book" on the recent or
  // lan tab set it.
  QString user;
  AccessProfile profile = AccessProfile::guest;
  std::vector<std::pair<QString, ConnectKinds>> connects;
  // Unset means that no rename was asked for, which an empty old name could not express.
  std::optional<QString> renameOld;
  std::function<QCoro::Task<>(QString)> renameSubmit;
  QString deleteTitle;
  // Null until a delete confirmation is asked for; the test then calls it to confirm.
  std::function<QCoro::Task<>()> deleteSubmit;
};

// Covers the step before the entry table: readPeerMenuFacts gathers the remembered password and
// favourites from the core and the rights from the current book, and peerCardMenuItems turns them
// into entries. Peer 111 has a password and is no favourite, peer 222 the reverse, so each fact
// shows up on its own.
TEST_F(PeerMenuTest, FactsComeFromTheCoreAndTheCurrentBook) {
  standin::scenario({{"peers", {{{"id", "111"}, {"password", "pw"}}, {{"id", "222"}}}}});
  storeFavs({"222"});
  struct Row {
    const char* label;
    std::function<void(AbModel&)> books;  // fills the model; the current name last
    T tab;
    QString id;
    QString peerHash;
    QString expected;
  };
  const QString relay = "Always connect via relay";
  // The share rule decides the rights: read gives no editing entries, while readWrite and
  // fullControl give them. "Add to address book" on the ab tab needs another writable book: Team
  // beside the personal book has one, Team beside the read-only Ops has none. On the recent tab
  // the current book counts too, so the personal book alone is enough.
  const Row rows[] = {
      {"recent: remembered password, not fav", nullptr, T::recent, "111", "",
       "Connect|" + relay + "|-|Rename|Forget Password|Add to Favorites|Add to address book|-|Delete"},
      {"recent: fav, nothing remembered", nullptr, T::recent, "222", "",
       "Connect|" + relay + "|-|Rename|Remove from Favorites|Add to address book|-|Delete"},
      {"lan: fav read too", nullptr, T::lan, "222", "",
       "Connect|" + relay + "|WOL|Remove from Favorites|Add to address book|-|Delete"},
      {"ab: no book at all", nullptr, T::ab, "111", "h", "Connect|" + relay + "|Exist in"},
      {"ab: personal, alone",
       [this](AbModel& m) {
         addBook(m, kPersonalAbName, 0, true);
         m.currentName = kPersonalAbName;
       },
       T::ab, "111", "h", "Connect|" + relay + "|-|Rename|Forget Password|Edit note|Exist in|-|Delete"},
      {"ab: legacy, with tags",
       [](AbModel& m) {
         auto legacy = std::make_shared<LegacyAb>(m);
         legacy->tags.add("work");
         m.books.put(kLegacyAbName, legacy);
         m.currentName = kLegacyAbName;
       },
       T::ab, "111", "h", "Connect|" + relay + "|-|Rename|Forget Password|Edit Tag|Edit note|Exist in|-|Delete"},
      {"ab: shared rule 1 beside the personal book",
       [this](AbModel& m) {
         addBook(m, kPersonalAbName, 0, true);
         addBook(m, "Team", ShareRule::read);
         m.currentName = "Team";
       },
       T::ab, "111", "h", "Connect|" + relay + "|Add to address book|Exist in"},
      {"ab: shared rule 2 beside the personal book",
       [this](AbModel& m) {
         addBook(m, kPersonalAbName, 0, true);
         addBook(m, "Team", ShareRule::readWrite);
         m.currentName = "Team";
       },
       T::ab, "111", "h",
       "Connect|" + relay + "|-|Rename|Set shared password|Edit note|Add to address book|Exist in|-|Delete"},
      {"ab: shared rule 3 beside a read-only one",
       [this](AbModel& m) {
         addBook(m, "Ops", ShareRule::read);
         addBook(m, "Team", ShareRule::fullControl);
         m.currentName = "Team";
       },
       T::ab, "111", "", "Connect|" + relay + "|-|Rename|Set shared password|Edit note|Exist in|-|Delete"},
      {"recent: the current book itself counts as a target",
       [this](AbModel& m) {
         addBook(m, kPersonalAbName, 0, true);
         m.currentName = kPersonalAbName;
       },
       T::recent, "222", "", "Connect|" + relay + "|-|Rename|Remove from Favorites|Add to address book|-|Delete"},
  };
  user = "alice";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    AbModel& m = books();
    // Rows without books pass nullptr, and calling an empty std::function would throw.
    if (r.books) r.books(m);
    Peer p = peerOf(r.id, "Linux", "", r.peerHash);
    PeerMenuFacts f = value(readPeerMenuFacts(env(&m), p, r.tab));
    EXPECT_EQ(joined(peerCardMenuItems(p, f)).toStdString(), r.expected.toStdString());
  }
}

TEST_F(PeerMenuTest, AMenuOnABookThatAPullReplacedFollowsTheCurrentBook) {
  AbModel& m = books();
  auto team = addBook(m, "Team", ShareRule::fullControl);
  team->peers.add(std::make_shared<Peer>(peerOf("5", "Linux", "Old")));
  m.currentName = "Team";
  // A copy, as an open card would hold, so it outlives the book it came from.
  Peer card = *team->peers.at(0);
  // Built on the model and kept across the replacement below, which is the point of the test: the
  // same environment must answer from whichever book is current at the time.
  PeerCardMenuEnv e = env(&m);
  EXPECT_EQ(value(peer_menu::getAlias(e, "5", T::ab)), "Old");

  // The pull replaces the book under the same name: read-only now, without the peer.
  m.books.clear();
  addBook(m, "Team", ShareRule::read);
  // Drops the test's own reference, so that it does not keep the replaced book alive.
  team.reset();
  auto entries = value(buildPeerCardMenu(e, card, T::ab));
  PeerMenuFacts f = value(readPeerMenuFacts(e, card, T::ab));
  EXPECT_FALSE(f.book.writable);
  // The id still follows "Connect" because the copied card keeps its alias "Old", although the
  // book no longer knows the peer.
  EXPECT_EQ(joined(peerCardMenuItems(card, f)), "Connect 5|Always connect via relay|Exist in");
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(value(peer_menu::getAlias(e, "5", T::ab)), "");
  EXPECT_EQ(peer_menu::existInText(e, "5"), "");
}

TEST_F(PeerMenuTest, FavouritesAreReadFreshAndWrittenWhole) {
  struct Row {
    const char* label;
    std::vector<std::string> before;
    bool add;
    T tab;
    std::vector<std::string> after;
    std::vector<std::string> calls;  // store and reload calls, in order
  };
  // Removing takes out the first match and no more: {"9", "1", "9"} becomes {"1", "9"}. When there
  // is nothing to change, nothing is stored or reloaded, yet the toast still says "Successful".
  const Row rows[] = {
      {"add appends", {"1", "2"}, true, T::recent, {"1", "2", "9"}, {"main_store_fav"}},
      {"add of a present id stores nothing", {"9", "1"}, true, T::lan, {"9", "1"}, {}},
      {"remove on recent: no reload", {"1", "9", "2"}, false, T::recent, {"1", "2"}, {"main_store_fav"}},
      {"remove on lan: no reload", {"9"}, false, T::lan, {}, {"main_store_fav"}},
      {"remove on fav: reloads the favourites", {"9", "1", "9"}, false, T::fav, {"1", "9"},
       {"main_store_fav", "main_load_fav_peers"}},
      {"already removed by another window", {"1"}, false, T::fav, {"1"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    storeFavs(r.before);
    toasts.clear();
    // Taken after storeFavs, whose store would otherwise count as the action's.
    auto m0 = mark();
    if (r.add) {
      runTask(peer_menu::addFav(env(), "9"));
    } else {
      runTask(peer_menu::removeFav(env(), "9", r.tab));
    }
    EXPECT_EQ(callsSince(m0, {"main_get_fav"}).size(), 1u);  // one fresh read
    // The recent reload is listed although no row expects it, so that an unwanted one fails the
    // row.
    EXPECT_EQ(callsSince(m0, {"main_store_fav", "main_load_fav_peers", "main_load_recent_peers"}), r.calls);
    EXPECT_EQ(favs(), r.after);
    EXPECT_EQ(toastTexts(), std::vector<QString>{"Successful"});
  }
}

TEST_F(PeerMenuTest, RenameStoresTheAliasAndReloadsItsTab) {
  struct Row {
    const char* label;
    T tab;
    std::string before;
    QString typed;
    std::string after;
    std::vector<std::string> calls;
    std::vector<QString> toasts;
  };
  // An unchanged name makes no call and shows no toast. An empty name is a real change: it is
  // stored and clears the alias.
  const Row rows[] = {
      {"same name: nothing", T::recent, "Box", "Box", "Box", {}, {}},
      {"recent", T::recent, "Box", "Lab", "Lab", {"main_set_peer_alias", "main_load_recent_peers"}, {"Successful"}},
      {"fav", T::fav, "", "Lab", "Lab", {"main_set_peer_alias", "main_load_fav_peers"}, {"Successful"}},
      {"empty name clears it", T::recent, "Box", "", "", {"main_set_peer_alias", "main_load_recent_peers"},
       {"Successful"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    await(ctx->bind().mainSetPeerAlias("42", r.before));
    toasts.clear();
    // Cleared so that the check below sees this row's request and not the one before.
    renameOld.reset();
    runTask(peer_menu::rename(env(), "42", r.tab));
    ASSERT_TRUE(renameOld);
    EXPECT_EQ(*renameOld, QString::fromStdString(r.before));
    // Taken after the alias was set up and the dialog asked for, so the calls compared are those
    // of the submit alone.
    auto m0 = mark();
    runTask(renameSubmit(r.typed));
    EXPECT_EQ(peerOption("42", "alias"), r.after);
    EXPECT_EQ(callsSince(m0, {"main_set_peer_alias", "main_load_recent_peers", "main_load_fav_peers"}), r.calls);
    EXPECT_EQ(toastTexts(), r.toasts);
  }
}

TEST_F(PeerMenuTest, RelaySwitchStoresTheOptionText) {
  struct Row {
    const char* label;
    bool customClient;
    std::string before;
    bool readBefore;
    std::string stored;
  };
  // Off has two stored forms: an ordinary client writes an empty string, a custom client writes
  // "N". Both read as off, so pressing the switch on a stored "N" gives "Y".
  const Row rows[] = {
      {"off turns on", false, "", false, "Y"},
      {"on turns off", false, "Y", true, ""},
      {"N reads off", false, "N", false, "Y"},
      {"custom client turns off with N", true, "Y", true, "N"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    await(ctx->bind().mainSetPeerOption("7", kForceAlwaysRelayOption, r.before));
    toasts.clear();
    PeerCardMenuEnv e = env();
    e.isCustomClient = [&r] { return r.customClient; };
    // On the group tab, signed out and as a guest, the menu is just "Connect" and the relay
    // switch, which puts the switch at index 1.
    auto entries = value(buildPeerCardMenu(e, peerOf("7"), T::group));
    ASSERT_EQ(entries.size(), 2u);
    auto sw = std::dynamic_pointer_cast<MenuEntrySwitch>(entries[1]);
    ASSERT_TRUE(sw);
    // The switch may get its stored value after it is built, so the press waits until it shows the
    // value the row starts from.
    ASSERT_TRUE(pumpUntil([&] { return sw->currentValue() == r.readBefore; }));
    // No menu is open here, so the navigator gets callbacks that do nothing.
    MenuNavigator nav{[] { return false; }, [] {}};
    runTask(sw->pressText(nav, true));
    EXPECT_EQ(peerOption("7", kForceAlwaysRelayOption), r.stored);
    EXPECT_EQ(sw->currentValue(), !r.readBefore);
    EXPECT_EQ(toastTexts(), std::vector<QString>{"Successful"});
  }
}

// The core's remembered password goes in every row; the tab changes only what the user is told
// when there is no personal book.
TEST_F(PeerMenuTest, ForgetPasswordToastsByOutcome) {
  struct Row {
    const char* label;
    T tab;
    std::vector<QString> toasts;
  };
  const Row rows[] = {
      {"recent without any book: nothing shown", T::recent, {}},
      {"fav without any book: nothing shown", T::fav, {}},
      {"ab without a personal book: red Failed", T::ab, {"red:Failed"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A scenario of its own per row, so that the core's stored peers are made anew.
    standin::scenario({{"peers", {{{"id", "3"}, {"password", "pw"}}, {{"id", "x" + std::to_string(++n)}}}}});
    EXPECT_TRUE(await(ctx->bind().mainPeerHasPassword("3")));
    toasts.clear();
    AbModel& m = books();
    // Full control of a shared book does not make it the personal one, so the ab row still ends in
    // "Failed".
    addBook(m, "Team", ShareRule::fullControl);
    m.currentName = "Team";
    runTask(peer_menu::forgetPassword(env(&m), "3", r.tab));
    EXPECT_FALSE(await(ctx->bind().mainPeerHasPassword("3")));
    EXPECT_EQ(toastTexts(), r.toasts);
  }
}

TEST_F(PeerMenuTest, DeleteRemovesFromTheTabsOwnList) {
  struct Row {
    const char* label;
    T tab;
    std::vector<std::string> calls;
    std::vector<std::string> favsAfter;
  };
  // Each tab deletes from its own list. On recent and lan the favourites stay {"8", "1"}; on fav
  // only the favourites change, to {"1"}, and the peer itself is not removed from the core.
  const Row rows[] = {
      {"recent: removed, then reloaded", T::recent, {"main_remove_peer", "main_load_recent_peers"}, {"8", "1"}},
      {"fav: the rest stored, then reloaded", T::fav, {"main_store_fav", "main_load_fav_peers"}, {"1"}},
      {"lan: removed, then reloaded", T::lan, {"main_remove_discovered", "main_load_lan_peers"}, {"8", "1"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string other = "x" + std::to_string(++n);
    standin::scenario({{"peers", {{{"id", "8"}}, {{"id", other}}}}, {"lan_peers", {{{"id", "8"}}, {{"id", other}}}}});
    storeFavs({"8", "1"});
    toasts.clear();
    deleteSubmit = nullptr;
    auto entries = value(buildPeerCardMenu(env(), peerOf("8", "Linux", "Rack"), r.tab));
    // Delete is the last entry on these three tabs. Pressing it only asks for confirmation;
    // nothing is removed until deleteSubmit runs.
    auto del = std::dynamic_pointer_cast<MenuEntryButton>(entries.back());
    ASSERT_TRUE(del);
    MenuNavigator nav{[] { return false; }, [] {}};
    del->press(nav);
    ASSERT_TRUE(deleteSubmit);
    EXPECT_EQ(deleteTitle, "Delete \u201CRack\u201D?");
    auto m0 = mark();
    runTask(deleteSubmit());
    // The reload, last in the row's list, may reach the journal after the submit has ended, so the
    // order is compared once it has arrived.
    EXPECT_TRUE(pumpUntil([&] { return callsSince(m0, {r.calls.back()}).size() == 1; }));
    EXPECT_EQ(callsSince(m0, {"main_remove_peer", "main_load_recent_peers", "main_store_fav", "main_load_fav_peers",
                              "main_remove_discovered", "main_load_lan_peers"}),
              r.calls);
    EXPECT_EQ(favs(), r.favsAfter);
    EXPECT_EQ(toastTexts(), std::vector<QString>{"Successful"});
  }
  // Without an alias the title falls back to the id, grouped in threes.
  EXPECT_EQ(peer_menu::deleteTitle(env(), peerOf("123456789")), "Delete \u201C123 456 789\u201D?");
}

TEST_F(PeerMenuTest, ConnectEntriesPassTheirKindAndWolAsksTheCore) {
  profile = AccessProfile::admin;
  standin::scenario({{"peers", {{{"id", "55"}}}}});
  auto entries = value(buildPeerCardMenu(env(), peerOf("55", "Windows"), T::lan));
  std::vector<QString> kinds;
  MenuNavigator nav{[] { return false; }, [] {}};
  // For an administrator and a Windows peer, indexes 0 to 5 are Connect, Transfer file, View
  // camera, Terminal, the administrator terminal and TCP tunneling. Index 6 is the relay switch
  // and 7 is WOL, so a new entry above them shifts these numbers.
  for (std::size_t i = 0; i < 6; ++i) std::dynamic_pointer_cast<MenuEntryButton>(entries[i])->press(nav);
  for (auto& [id, k] : connects) {
    EXPECT_EQ(id, "55");
    // One digit per kind, in the order file transfer, camera, terminal, tunnel: "Transfer file"
    // gives "1000" and plain "Connect" gives "0000".
    kinds.push_back(QString("%1%2%3%4")
                        .arg(int(k.isFileTransfer))
                        .arg(int(k.isViewCamera))
                        .arg(int(k.isTerminal))
                        .arg(int(k.isTcpTunneling)));
  }
  // "0010" appears twice because both terminal entries ask for the same kind of connection; the
  // administrator one differs only by the mark checked next.
  EXPECT_EQ(kinds, (std::vector<QString>{"0000", "1000", "0100", "0010", "0010", "0001"}));
  // The administrator terminal marks the next terminal request, which takes the mark.
  EXPECT_TRUE(korvaneWinManager(*ctx).nextTerminalIsAdmin());

  // Compared as a difference, so requests counted earlier do not matter.
  auto before = standin::counter(standin::counters(), "wol_requests");
  auto wol = std::dynamic_pointer_cast<MenuEntryButton>(entries[7]);
  ASSERT_TRUE(wol);
  wol->press(nav);
  EXPECT_TRUE(pumpUntil([&] { return standin::counter(standin::counters(), "wol_requests") == before + 1; }));
  EXPECT_TRUE(toasts.empty());
}

TEST_F(PeerMenuTest, ExistInListsTheBooksHoldingThePeer) {
  AbModel& m = books();
  auto mine = addBook(m, kPersonalAbName, 0, true);
  auto team = addBook(m, "Team", ShareRule::read);
  // Does not hold the peer, so its name must stay out of the dialog's text.
  addBook(m, "Other", ShareRule::readWrite);
  mine->peers.add(std::make_shared<Peer>(peerOf("6")));
  team->peers.add(std::make_shared<Peer>(peerOf("6")));
  m.currentName = "Team";
  auto entries = value(buildPeerCardMenu(env(&m), peerOf("6"), T::ab));
  // The current book is read-only and so has no Delete, which leaves "Exist in" as the last entry.
  auto exist = std::dynamic_pointer_cast<MenuEntryButton>(entries.back());
  ASSERT_TRUE(exist);
  struct Row {
    const char* label;
    std::function<void(CustomAlertDialog*)> close;
  };
  const Row rows[] = {
      {"OK", [this](CustomAlertDialog* f) { click(button(f, "OK")); }},
      {"Enter", [this](CustomAlertDialog*) { key(Qt::Key_Return); }},
      {"Escape", [this](CustomAlertDialog*) { key(Qt::Key_Escape); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    MenuNavigator nav{[] { return false; }, [] {}};
    exist->press(nav);
    ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
    CustomAlertDialog* f = topFrame();
    EXPECT_EQ(f->objectName(), "ExistInDialog");
    auto* text = f->findChild<QLabel*>("existIn");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "My address book, Team");
    // Book names are shown literally; with automatic detection, a name containing markup would be
    // rendered as rich text.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(buttonNames(f), std::vector<QString>{"OK"});
    if (std::string(r.label) == "OK") saveShot(window, "peer_menu_exist_in");
    r.close(f);
    // The dialog must be gone before the next row, or topFrame() could return the old one.
    EXPECT_TRUE(pumpUntil([&] { return openDialogs() == 0; }));
  }
}

// ---- the address book on the server -------------------------------------------------------

json bookPeer(const std::string& id, const std::string& alias, const std::string& hash = "") {
  return {{"id", id}, {"hash", hash}, {"username", ""}, {"hostname", ""}, {"platform", "Linux"},
          {"alias", alias}, {"tags", json::array()}};
}

// Follows two peers through a pulled personal book: 31 is renamed and loses its hash, 32 is
// deleted. The steps build on each other, so their order and the clearing of toasts between them
// matter.
TEST_F(PeerMenuTest, AddressBookActionsGoThroughTheBook) {
  AbModel& m = serverBooks({{"tokens", {"tok"}}, {"personal_guid", "g-me"},
                            {"books", {{"g-me", {{"peers", {bookPeer("31", "Old", "H"), bookPeer("32", "")}}}}}}});
  ASSERT_EQ(m.currentName(), kPersonalAbName);
  ASSERT_EQ(m.current().peers.size(), 2u);
  PeerCardMenuEnv e = env(&m);

  // Rename: the book's alias is the old name; book and local alias change, no toast.
  runTask(peer_menu::rename(e, "31", T::ab));
  ASSERT_TRUE(renameOld);
  EXPECT_EQ(*renameOld, "Old");
  runTask(renameSubmit("New"));
  // The peer is looked up again after each action instead of being kept, since a change to the
  // book may replace its entries.
  EXPECT_EQ(m.find("31")->alias, "New");
  EXPECT_EQ(peerOption("31", "alias"), "New");
  EXPECT_TRUE(toasts.empty());

  // Forget Password: the personal book's hash is cleared.
  runTask(peer_menu::forgetPassword(e, "31", T::ab));
  EXPECT_EQ(toastTexts(), std::vector<QString>{"Successful"});
  ASSERT_TRUE(m.find("31"));
  EXPECT_EQ(m.find("31")->hash, "");
  toasts.clear();

  // Delete: through the book, no toast of the menu's own.
  runTask(peer_menu::applyDelete(e, "32", T::ab));
  EXPECT_FALSE(m.find("32"));
  EXPECT_TRUE(toasts.empty());
  bool sentDelete = false;
  // Looks for the request itself, so a deletion made just in the local model would not pass. The
  // body is compared as exact text: a JSON array with the one id.
  for (auto& r : server->requests())
    sentDelete = sentDelete || (r["method"] == "DELETE" && r["body"] == R"(["32"])");
  EXPECT_TRUE(sentDelete);
}

// ---- pictures ---------------------------------------------------------------------------------

TEST_F(PeerMenuTest, OpenedMenusArePictured) {
  struct Row {
    const char* name;
    AccessProfile profile;
    T tab;
    Peer peer;
    // Counts dividers as well. The administrator's menu has seven entries up to the relay switch,
    // a divider, Rename, Add to Favorites, Add to address book, a divider and Delete, which makes
    // 13.
    std::size_t entries;
  };
  AbModel& m = books();
  addBook(m, kPersonalAbName, 0, true);
  addBook(m, "Team", ShareRule::read);
  m.currentName = "Team";
  const Row rows[] = {
      {"peer_menu_recent_admin", AccessProfile::admin, T::recent, peerOf("123456789", "Windows", "Office"), 13},
      {"peer_menu_lan_guest", AccessProfile::guest, T::lan, peerOf("42"), 7},
      {"peer_menu_ab_read_only", AccessProfile::client, T::ab, peerOf("42"), 4},
  };
  user = "alice";
  for (bool dark : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (dark ? " dark" : ""));
      applyTheme(window, dark);
      profile = r.profile;
      PopupMenuRoute* route = nullptr;
      bool menuClosed = false;
      // Captures the loop's locals by reference, so this pass of the loop must not end before the
      // coroutine does; the wait for done after the pop sees to that.
      auto show = [&]() -> QCoro::Task<> {
        auto building = buildPeerCardMenu(env(&m), r.peer, r.tab);
        auto entries = co_await std::move(building);
        // Holds its own copy of the entries, so building the widgets does not depend on the
        // coroutine's local.
        auto items = [entries, this](const MenuNavigator& nav) {
          return buildMenuEntries(entries, window, MenuConfig{.separatorHeight = 3}, nav);
        };
        auto menu = showMenu(window, items, QPointF(40, 40), 8, [&](PopupMenuRoute* rt) { route = rt; });
        // Resumes when the menu has closed, so menuClosed stays false while the picture is taken.
        co_await std::move(menu);
        menuClosed = true;
      };
      bool done = false;
      std::string error;
      auto g = guarded(show(), &done, &error);
      ASSERT_TRUE(pumpUntil([&] { return route != nullptr; }));
      EXPECT_EQ(route->menu()->items().size(), r.entries);
      // The relay switch shows whole: its label unclipped, its box inside the menu at the
      // item's right end.
      QCheckBox* relay = nullptr;
      // The check box has no text to search by, so it is found through the label that shares its
      // parent.
      for (QCheckBox* box : route->menu()->findChildren<QCheckBox*>())
        for (QLabel* l : box->parentWidget()->findChildren<QLabel*>())
          if (l->text() == "Always connect via relay") relay = box;
      ASSERT_NE(relay, nullptr);
      auto* relayLabel = relay->parentWidget()->findChild<QLabel*>();
      // A label narrower than its size hint would cut its text.
      EXPECT_GE(relayLabel->width(), relayLabel->sizeHint().width());
      // Positions are mapped into the menu's coordinates, since the box and the label report
      // theirs relative to their own parents.
      const QRect boxInMenu(relay->mapTo(route->menu(), QPoint(0, 0)), relay->size());
      EXPECT_TRUE(route->menu()->rect().contains(boxInMenu));
      EXPECT_GE(boxInMenu.x(), relayLabel->mapTo(route->menu(), QPoint(relayLabel->width(), 0)).x());
      PopupMenuItem* item = nullptr;
      // Climbs from the box to the menu item around it, however many layout widgets lie between.
      for (QWidget* w = relay->parentWidget(); w && !item; w = w->parentWidget()) item = qobject_cast<PopupMenuItem*>(w);
      ASSERT_NE(item, nullptr);
      const int right = relay->mapTo(item, QPoint(relay->width(), 0)).x();
      // Allows a gap of up to 4 pixels: in an item 200 wide, the box may end anywhere from 196 to
      // 200.
      EXPECT_GE(right, item->width() - 4) << "the box ends at " << right << " in an item " << item->width() << " wide";
      EXPECT_LE(right, item->width());
      saveShot(window, QString(r.name) + (dark ? "_dark" : ""));
      // Closing the route lets the awaited menu finish, which in turn sets menuClosed and then
      // done.
      route->pop();
      EXPECT_TRUE(pumpUntil([&] { return done; }));
      EXPECT_TRUE(menuClosed);
      EXPECT_EQ(error, "");
    }
  }
  // The last pass was dark, so the light theme is put back.
  applyTheme(window, false);
}

}  // namespace
}  // namespace korvane::testing
