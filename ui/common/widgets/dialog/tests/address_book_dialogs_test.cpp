// The address-book dialogs in a main window, against the instance's real AbModel and the
// fake account server: which books are offered, the peers sent, the chips' selection, the
// rename validator, the note and the shared password, with pictures light and dark.
#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "account_server_fixture.hpp"
#include "common/tasks.hpp"
#include "common/widgets/address_book.hpp"
#include "common/widgets/dialog/address_book_dialogs.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

// Drives the address-book dialogs with clicks and keys and checks what they leave behind: the
// request bodies the fake server recorded, the toasts on the window and whether a dialog is still
// open. Tests that need books load them first with books(), which fills the server, sets the user
// and pulls into the model the dialogs read. The core's HTTP replies are polled on the window's
// virtual clock, so whatever waits for the server goes through drive() or until(), which move that
// clock; a plain wait would not get the answer.
json bookPeer(const std::string& id, const std::string& password = "", const std::string& note = "") {
  // The hash is made from the id, so "n1" gets "h-n1" and each peer carries one; without it the
  // check that an add leaves the hash out would prove nothing.
  return {{"id", id}, {"hash", "h-" + id}, {"password", password}, {"username", "u"}, {"hostname", "h"},
          {"platform", "Linux"}, {"alias", ""}, {"tags", json::array()}, {"forceAlwaysRelay", "false"},
          {"rdpPort", ""}, {"rdpUsername", ""}, {"loginName", ""}, {"device_group_name", ""},
          {"note", note}, {"same_server", nullptr}};
}

class AbDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    pointCoreAt(ctx->bind(), server_);
    run(storeToken());
  }
  void TearDown() override {
    EXPECT_EQ(server_.violations(), json::array()) << server_.violations().dump();
    DialogTest::TearDown();
  }
  QCoro::Task<> storeToken() {
    auto p = ctx->bind().mainSetLocalOption("access_token", "tok");
    co_await p;
  }
  // Runs the task to its end, moving the window's clock for the core's HTTP polls.
  void drive(QCoro::Task<> task) {
    EXPECT_TRUE(driveTask(std::move(task), [&] { clock().advance(5); }));
  }
  bool step(bool done) {
    if (!done) clock().advance(5);
    return done;
  }
  // Waits (bounded) for pred while the clock moves.
  bool until(const std::function<bool()>& pred) {
    // pred is tried before the clock moves, so a condition that already holds costs no virtual
    // time.
    return pumpUntil([&] {
      bool ok = pred();
      if (!ok) clock().advance(5);
      return ok;
    }, 20000);
  }
  AbModel& ab() { return abModelOf(*ctx); }
  // Returns with the model settled: the state is on the server before the pull asks for it, and
  // the wait ends once no book is pulling. A failed ASSERT leaves only this helper, so the test
  // itself would run on, and its own checks have to catch missing books.
  void books(const json& abState) {
    server_.setState({{"ab", abState}});
    userModelOf(*ctx).userName.set("alice");
    drive(ab().pullAb(ForcePullAb::listAndCurrent));
    ASSERT_TRUE(until([&] {
      for (auto& [k, b] : ab().books.items())
        if (b->pulling) return false;
      return true;
    }));
  }
  // Matches the start of the path, since rfind with position 0 looks nowhere else:
  // "/api/ab/peer/add/" gathers the adds to whichever book, "/api/ab/peer/add/g-me" those to the
  // personal one.
  std::vector<json> requestsTo(const std::string& prefix) {
    std::vector<json> out;
    for (auto& r : server_.requests())
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // The texts of the toasts on the window, with their kind ("" for a plain one).
  std::vector<std::pair<QString, QString>> toasts() {
    std::vector<std::pair<QString, QString>> out;
    for (auto* l : window->findChildren<QLabel*>())
      if (l->objectName() == "Toast") out.emplace_back(l->text(), l->property("toastKind").toString());
    return out;
  }
  bool hasToast(const QString& text, const QString& kind) {
    // Both must match exactly. A plain toast has no toastKind, whose invalid variant turns into an
    // empty string, so kind "" finds plain toasts and not red ones.
    for (auto& t : toasts())
      if (t.first == text && t.second == kind) return true;
    return false;
  }
  QString titleText() {
    auto* f = topFrame();
    if (!f) return {};
    for (auto* l : f->findChildren<QLabel*>())
      if (l->objectName() == "DialogTitle") return l->text();
    return {};
  }
  // Pumps before each picture so that the theme change is painted, and ends in the light theme,
  // which the next pictures start from.
  void shots(const QString& name) {
    pump();
    saveShot(window, name + "-light");
    applyTheme(window, true);
    pump();
    saveShot(window, name + "-dark");
    applyTheme(window, false);
    pump();
  }
  PeerPtr peer(const json& j) { return std::make_shared<Peer>(Peer::fromJson(j)); }

  // A member outlives TearDown, so the server is still there while the base closes the instance
  // that talks to it; each test gets a new one.
  FakeAccountServer server_;
};

// Three books in fact, the personal one and two shared. Team has rule 2 and is offered for adding,
// Readers has rule 1 and is not. t1 has no password and t2 has one, which decides the form of the
// shared password dialog.
json twoBooks() {
  return {{"personal_guid", "g-me"},
          {"profiles", {{{"guid", "g-t"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2}},
                        {{"guid", "g-r"}, {"name", "Readers"}, {"owner", "bob"}, {"rule", 1}}}},
          {"books", {{"g-me", {{"peers", {bookPeer("m1", "", "first note")}}, {"tags", json::array()}}},
                     {"g-t", {{"peers", {bookPeer("t1"), bookPeer("t2", "secret")}}}},
                     {"g-r", json::object()}}}};
}

TEST_F(AbDialogTest, OnlyThePersonalBookAddsAtOnceWithoutPasswordOrHash) {
  books({{"personal_guid", "g-me"}, {"books", {{"g-me", json::object()}}}});
  ASSERT_EQ(ab().books.size(), 1u);
  // With a single book there is nothing to choose, so the task sends the add itself and no dialog
  // appears. The peer goes in with password "pw" and hash "h-n1", so their absence from the body
  // shows they were taken out.
  drive(addPeersToAbDialog(*ctx, {peer(bookPeer("n1", "pw"))}));
  EXPECT_EQ(openDialogs(), 0);
  auto adds = requestsTo("/api/ab/peer/add/g-me");
  ASSERT_EQ(adds.size(), 1u);
  json body = json::parse(adds[0]["body"].get<std::string>());
  EXPECT_EQ(body["id"], "n1");
  EXPECT_FALSE(body.contains("password"));
  EXPECT_FALSE(body.contains("hash"));
  EXPECT_TRUE(hasToast("Successful", ""));
  EXPECT_TRUE(until([&] { return ab().find("n1") != nullptr; }));
}

TEST_F(AbDialogTest, TheChoiceOffersWritableBooksOnly) {
  books(twoBooks());
  // Team is made current because the current book matters twice: it is preselected when offered,
  // and left out when the dialog is opened from the tab.
  drive(ab().setCurrentName("Team"));
  struct Case {
    bool abTab;
    std::vector<QString> offered;
    QString chosen;
  } cases[] = {
      {false, {"My address book", "Team"}, "Team"},
      {true, {"My address book"}, "My address book"},  // the tab shows Team itself
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.abTab);
    drive(addPeersToAbDialog(*ctx, {peer(bookPeer("n1"))}, c.abTab));
    ASSERT_TRUE(topFrame());
    auto* combo = topFrame()->findChild<QComboBox*>("AbChoice");
    ASSERT_TRUE(combo);
    std::vector<QString> offered;
    for (int i = 0; i < combo->count(); ++i) offered.push_back(combo->itemData(i).toString());
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(combo->currentData().toString(), c.chosen);
    EXPECT_EQ(titleText(), "Add to address book");
    if (c.abTab) shots("ab-add-peers");
    key(Qt::Key_Escape);
    EXPECT_EQ(openDialogs(), 0);
  }
}

TEST_F(AbDialogTest, ATypedNameMustBeABookAndTheAddClosesTheDialog) {
  books(twoBooks());
  drive(ab().setCurrentName("Team"));
  drive(addPeersToAbDialog(*ctx, {peer(bookPeer("n1", "pw"))}, true));
  auto* combo = topFrame()->findChild<QComboBox*>("AbChoice");
  ASSERT_TRUE(combo);
  combo->lineEdit()->clear();
  QTest::keyClicks(combo->lineEdit(), "My addr");
  // The typed text begins the name "My address book", so the completer may have opened its list; a
  // popup takes the next mouse press, and the click would not reach OK.
  if (combo->completer()->popup()) combo->completer()->popup()->hide();
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(hasToast("illegal address book name: My addr", "red"));
  shots("ab-add-peers-illegal-name");
  EXPECT_EQ(openDialogs(), 1);
  EXPECT_TRUE(requestsTo("/api/ab/peer/add/").empty());

  // setEditText fills in the whole name at once. Team is still the current book, so a request to
  // g-me shows that the typed name picks the target.
  combo->setEditText(ab().translatedName(kPersonalAbName));
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
  auto adds = requestsTo("/api/ab/peer/add/g-me");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_FALSE(json::parse(adds[0]["body"].get<std::string>()).contains("password"));
}

TEST_F(AbDialogTest, AFailedAddShowsTheModelsTextAndKeepsTheDialog) {
  books(twoBooks());
  drive(ab().setCurrentName("Team"));
  drive(addPeersToAbDialog(*ctx, {peer(bookPeer("n1"))}, true));
  // Scripted after the books are loaded, just before OK, so the add is what meets the refusal; its
  // text must reach the toast unchanged.
  server_.script("POST", "/api/ab/peer/add/g-me", json::array({{{"json", {{"error", "book is full"}}}}}));
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return hasToast("book is full", "red"); }));
  EXPECT_EQ(openDialogs(), 1);
}

TEST_F(AbDialogTest, TagChipsToggleInTheOrderTapped) {
  books({{"personal_guid", "g-me"},
         {"books", {{"g-me", {{"tags", {{{"name", "t1"}, {"color", 4294198070}}, {{"name", "t2"}}, {{"name", "t3"}}}}}}}}});
  std::optional<std::vector<QString>> got;
  editAbTagDialog(*ctx, {"t2"}, [&](std::vector<QString> tags) -> QCoro::Task<> {
    got = tags;
    co_return;
  });
  ASSERT_TRUE(topFrame());
  EXPECT_EQ(titleText(), "Edit Tag");
  auto chip = [&](const QString& t) { return topFrame()->findChild<AddressBookTag*>("AbTag:" + t); };
  ASSERT_TRUE(chip("t1") && chip("t2") && chip("t3"));
  EXPECT_TRUE(chip("t2")->selectedTag());
  click(chip("t3"));
  click(chip("t1"));
  EXPECT_TRUE(chip("t1")->selectedTag());
  shots("ab-edit-tags");
  // The selection starts as t2 and grows by t3 and t1 to t2, t3, t1; tapping t2 again takes it out
  // and leaves t3, t1, in tap order and not in the book's order.
  click(chip("t2"));
  EXPECT_FALSE(chip("t2")->selectedTag());
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<QString>{"t3", "t1"}));
}

TEST_F(AbDialogTest, RenameChecksOnOkAndHandsOnTheTrimmedName) {
  std::vector<QString> submitted;
  int cancelled = 0;
  RenameDialogOptions o;
  o.validator = [](const QString& t) -> std::optional<QString> {
    // Compares without spaces, while the field below holds "  taken ", so the refusal also proves
    // that the validator gets the trimmed text.
    if (t == "taken") return QString("Name already exists");
    return std::nullopt;
  };
  o.onCancel = [&] { ++cancelled; };
  renameDialog(*ctx, "old", [&](QString n) { submitted.push_back(n); }, o);
  ASSERT_TRUE(topFrame());
  EXPECT_EQ(titleText(), "Rename");
  auto* field = topFrame()->findChild<QLineEdit*>("Name");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "old");
  field->setText("  taken ");
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(openDialogs(), 1);
  auto* df = topFrame()->findChild<DialogTextField*>();
  ASSERT_TRUE(df);
  EXPECT_EQ(df->errorText(), QString("Name already exists"));
  shots("ab-rename-refused");
  field->setText("  new name ");
  click(button(topFrame(), "OK"));
  // Only the outer spaces go; the one inside the name stays. The refused attempt must not have
  // added an entry.
  EXPECT_EQ(submitted, std::vector<QString>{"new name"});
  EXPECT_EQ(openDialogs(), 0);

  renameDialog(*ctx, "old", [&](QString n) { submitted.push_back(n); }, o);
  key(Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(AbDialogTest, TheNoteOfAPeerIsEditedAndSent) {
  books(twoBooks());
  editAbPeerNoteDialog(*ctx, "m1");
  ASSERT_TRUE(topFrame());
  EXPECT_EQ(titleText(), "Edit note");
  auto* note = topFrame()->findChild<QPlainTextEdit*>("Note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->toPlainText(), "first note");
  note->setPlainText(QString(400, 'n'));
  EXPECT_EQ(note->toPlainText().size(), kAbNoteMaxLength);
  note->setPlainText("second note");
  shots("ab-edit-note");
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
  auto updates = requestsTo("/api/ab/peer/update/g-me");
  // The text was set twice, yet one request goes out: only OK sends.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::parse(updates[0]["body"].get<std::string>())["note"], "second note");
}

TEST_F(AbDialogTest, TheSharedPasswordDialogFollowsThePeerAndTheBook) {
  books(twoBooks());
  drive(ab().setCurrentName("Team"));
  struct Case {
    const char* id;
    QString title;
    bool remove;
  } cases[] = {{"t1", "Set shared password", false}, {"t2", "Change Password", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    // find() is asked while Team is current, the book these peers are in. t1 without a password
    // gets the "Set" title and no Remove; t2 with "secret" gets "Change Password" and Remove.
    setSharedAbPasswordDialog(*ctx, "Team", ab().find(c.id));
    ASSERT_TRUE(topFrame());
    EXPECT_EQ(titleText(), c.title);
    EXPECT_EQ(button(topFrame(), "Remove") != nullptr, c.remove);
    EXPECT_TRUE(topFrame()->findChild<QWidget*>("ShareWarning"));
    auto* ok = button(topFrame(), "OK");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->isEnabled());
    shots(QString("ab-shared-password-") + c.id);
    key(Qt::Key_Escape);
  }
  setSharedAbPasswordDialog(*ctx, "Team", ab().find("t1"));
  auto* input = topFrame()->findChild<QLineEdit*>("Password");
  ASSERT_TRUE(input);
  QTest::keyClicks(input, "x");
  EXPECT_TRUE(button(topFrame(), "OK")->isEnabled());
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
  EXPECT_TRUE(until([&] { return hasToast("Successful", ""); }));
  auto updates = requestsTo("/api/ab/peer/update/g-t");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::parse(updates[0]["body"].get<std::string>())["password"], "x");

  // In the personal book there is no share warning.
  drive(ab().setCurrentName(kPersonalAbName));
  setSharedAbPasswordDialog(*ctx, kPersonalAbName, ab().find("m1"));
  ASSERT_TRUE(topFrame());
  EXPECT_FALSE(topFrame()->findChild<QWidget*>("ShareWarning"));
  key(Qt::Key_Escape);
}

TEST_F(AbDialogTest, DeleteConfirmAwaitsItsCallback) {
  int calls = 0;
  // Counts its runs and ends at once, so the dialog has nothing to wait for and must close after
  // one call.
  deleteConfirmDialog(*ctx, [&]() -> QCoro::Task<> {
    ++calls;
    co_return;
  }, "Delete 3 peers?");
  ASSERT_TRUE(topFrame());
  EXPECT_EQ(titleText(), "Delete 3 peers?");
  shots("ab-delete-confirm");
  key(Qt::Key_Return);
  EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane::testing
