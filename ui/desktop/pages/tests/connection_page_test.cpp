// The connection page inside the home page of a real main instance on the stand-in core:
// the ID field and its formatter, Enter and the Connect menu, the suggestions, the status
// line, the last-ID prefill and the field models in the container.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "main/translate.hpp"
#include "desktop/pages/connection_page.hpp"
#include "desktop/pages/desktop_home_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/main.hpp"
#include "main/theme.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Stands for the ID autocomplete's loader, which merges the peer lists: the test decides
// when the merge happens and what it holds.
struct ScriptedSource : IdSuggestionSource {
  // The page owns the source and drops it when the page ends, so the counts live in a separate
  // shared object. A test can still read "clears" after sign-out.
  struct Log {
    int loads = 0;
    int clears = 0;
    std::vector<std::vector<QString>> queried;
  };
  explicit ScriptedSource(std::shared_ptr<Log> l) : log(std::move(l)) {}
  // The callback is only stored here. Nothing reaches the page until a test calls merge, which
  // runs it.
  void init(std::function<void()> r) override { refresh = std::move(r); }
  bool isPeersLoading() const override { return loading; }
  bool isPeersLoaded() const override { return loaded; }
  const std::vector<Peer>& peers() const override { return merged; }
  // Starts no load: it counts the call and sets the loading flag, which stays set until merge.
  // That holds the page in its waiting state for as long as a test wants to look at it.
  void getAllPeers() override {
    ++log->loads;
    loading = true;
  }
  // One call makes one entry, even for an empty list, so queried.back() is exactly the set of
  // peers asked about last.
  void queryOnlines(const std::vector<Peer>& ps) override {
    std::vector<QString> ids;
    for (auto& p : ps) ids.push_back(p.id);
    log->queried.push_back(ids);
  }
  void clear() override { ++log->clears; }
  // The peers and both flags are set before the callback runs, because the callback may read them
  // at once. With no init before it, merge only changes the state.
  void merge(std::vector<Peer> ps) {
    merged = std::move(ps);
    loading = false;
    loaded = true;
    if (refresh) refresh();
  }
  std::shared_ptr<Log> log;
  std::function<void()> refresh;
  std::vector<Peer> merged;
  bool loading = false, loaded = false;
};

// The ID comes first and the other texts default to empty, so a test fills just the text that is
// meant to match.
Peer peer(QString id, QString alias = {}, QString username = {}, QString hostname = {}) {
  Peer p;
  p.id = std::move(id);
  p.alias = std::move(alias);
  p.username = std::move(username);
  p.hostname = std::move(hostname);
  return p;
}

// Starts an instance whose home page takes its suggestions from a ScriptedSource. SetUp only
// installs the hook; the instance starts in signedIn, so a test chooses the core's answers before
// anything runs.
class ConnectionPageTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    prepare = [this](InstanceContext& ctx) {
      shellOf(ctx).views.desktopTabPage = [this](InstanceContext& c) -> QWidget* {
        DesktopTabPageParts parts;
        // The nested factories run after this lambda has returned, so they copy a pointer to the
        // context rather than refer to the parameter. The context must outlive them.
        InstanceContext* cp = &c;
        parts.homePage = [this, cp]() -> QWidget* {
          DesktopHomePageParts home;
          // Ownership passes to the caller, and "source" keeps a plain pointer to the same object.
          // That pointer is good only while the page lives; after that, use sourceLog.
          home.connection.suggestions = [this]() -> std::unique_ptr<IdSuggestionSource> {
            auto s = std::make_unique<ScriptedSource>(sourceLog);
            source = s.get();
            return s;
          };
          return new DesktopHomePage(*cp, std::move(home));
        };
        parts.userName = [cp] { return userModelOf(*cp).userName(); };
        return new DesktopTabPage(c, std::move(parts));
      };
    };
  }
  // Polls follow the instance's clock, not real time, so it is moved by hand. The pump afterwards
  // lets the event loop handle what has come due.
  void tickOnce(InstanceContext& ctx, int64_t ms = 1000) {
    clockOf(ctx).advance(ms);
    pump(50);
  }
  // A signed-in main window showing the connection page.
  ConnectionPage* signedIn(json calls = json::object(), json system = json::object()) {
    // The scenario must be in place before the start, since the instance may ask the core for its
    // status during the first ticks.
    standin::scenario({{"calls", calls}, {"system", system}});
    inst = &started({});
    userModelOf(*inst).userName.set("ana");
    for (int i = 0; i < 3; ++i) tickOnce(*inst);
    auto* page = hub->window(0)->findChild<ConnectionPage*>("ConnectionPage");
    // ASSERT_NE cannot be used in a function that returns a value, so this only records the
    // failure. Callers repeat the check with ASSERT_NE before using the pointer.
    EXPECT_NE(page, nullptr);
    return page;
  }
  // The event is sent straight to the field, so the result does not depend on whether the window
  // system gives the test window the focus.
  void focusField(ConnectionPage* page) {
    QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(page->field(), &in);
    pump();
  }
  // Keys go in one by one, so the formatter runs after each, as with a user. A selection is
  // replaced by the first key. Only Latin-1 characters can be typed this way.
  void typeInto(QLineEdit* f, const QString& text) {
    for (QChar ch : text) QTest::keyClick(f, ch.toLatin1());
    pump();
  }
  // Reads the IDs from the tiles' property, not from their labels. No panel and a panel without
  // tiles both give an empty list, so a test that cares about the difference must check
  // suggestionPanel() itself.
  std::vector<QString> tileIds(ConnectionPage* page) {
    std::vector<QString> out;
    if (QWidget* panel = page->suggestionPanel())
      for (QWidget* t : panel->findChildren<QWidget*>("SuggestionTile")) out.push_back(t->property("peerId").toString());
    return out;
  }

  InstanceContext* inst = nullptr;
  std::shared_ptr<ScriptedSource::Log> sourceLog = std::make_shared<ScriptedSource::Log>();
  // Null until the page asks for its suggestions; not owned.
  ScriptedSource* source = nullptr;
};

// ---- pure rules ----

struct QueryCase {
  const char* typed;
  const char* query;
};

// "12 3" is digits once the spaces are gone, so it becomes "123". In "12a 3" and "1 2/r" one other
// character is enough to keep the spaces. "ÉLAN" shows that lower-casing must cover more than
// ASCII.
TEST(SuggestionQuery, NumbersLoseTheirSpacesOtherTextsOnlyTheirCase) {
  for (const QueryCase& c : {QueryCase{"12 3", "123"}, QueryCase{"Ab C", "ab c"}, QueryCase{"123 456 789", "123456789"},
                             QueryCase{"12a 3", "12a 3"}, QueryCase{"  7 ", "7"}, QueryCase{"ÉLAN", "élan"},
                             QueryCase{"1 2/r", "1 2/r"}})
    EXPECT_EQ(suggestionQuery(QString::fromUtf8(c.typed)).toStdString(), c.query) << c.typed;
}

// The steps are uneven: 52 for the first row, then 48, 46 and 47 more, and a cap of 200 from the
// fifth. A fixed height per row would not reproduce the table.
TEST(SuggestionPanel, HeightFollowsTheCount) {
  const std::vector<std::pair<int, int>> table = {{0, 0}, {1, 52}, {2, 100}, {3, 146}, {4, 193}, {5, 200}, {9, 200}};
  for (auto [n, h] : table) EXPECT_EQ(suggestionPanelHeight(n), h) << n;
}

// A match may start anywhere in the text: "123" finds "777123", but not "111222333", where the
// three digits are never adjacent. "off" finds "Office", so the peer's text is compared without
// regard to case. With several hits, the order of the input list stays.
TEST(SuggestionMatch, AnyOfTheFourTextsInTheirOrder) {
  std::vector<Peer> peers = {peer("111222333"), peer("444", "Office"), peer("555", {}, "Bea"), peer("666", {}, {}, "lab-box"),
                             peer("777123")};
  auto ids = [](const std::vector<Peer>& ps) {
    std::vector<QString> out;
    for (auto& p : ps) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(matchSuggestions(peers, "123")), (std::vector<QString>{"777123"}));
  EXPECT_EQ(ids(matchSuggestions(peers, "off")), (std::vector<QString>{"444"}));
  EXPECT_EQ(ids(matchSuggestions(peers, "bea")), (std::vector<QString>{"555"}));
  EXPECT_EQ(ids(matchSuggestions(peers, "box")), (std::vector<QString>{"666"}));
  EXPECT_EQ(ids(matchSuggestions(peers, "2")), (std::vector<QString>{"111222333", "777123"}));
  EXPECT_TRUE(matchSuggestions(peers, "zzz").empty());
}

struct StatusCase {
  const char* label;
  const char* answer;
  SvcStatus want;
  int wantCount;
  const char* wantText;
  QColor wantDot;
};

// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class StatusLine : public ConnectionPageTest, public ::testing::WithParamInterface<StatusCase> {};

// The known state carries a count of 7, so a wanted count of 7 means that the case's answer left
// the count alone.
TEST_P(StatusLine, MapsEachPollAnswer) {
  const StatusCase& c = GetParam();
  // The first poll sets a known state; the second is the case's answer.
  json answers = json::array({R"({"status_num":1,"video_conn_count":7})", c.answer});
  ConnectionPage* page = signedIn({}, {{"connect_status", answers}});
  ASSERT_NE(page, nullptr);
  auto* line = page->findChild<OnlineStatusWidget*>("OnlineStatusWidget");
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->compact());
  EXPECT_EQ(line->height(), 42);
  StateGlobal& state = inst->stateGlobal();
  // The clock moves inside the condition, because without ticks no further poll would come. State
  // and text are awaited together, as the line may repaint later than the state changes.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(*inst);
    return state.svcStatus() == c.want && state.videoConnCount() == c.wantCount &&
           line->statusText() == inst->translator().translate(c.wantText);
  }, 30));
  EXPECT_EQ(line->dotColor(), c.wantDot);
  saveShot(page, QString("connection-status-") + c.label);
}

const QColor kGreen(0x32, 0xBE, 0xA6), kRed(0xE0, 0x4F, 0x5F), kOrange(0xF5, 0x85, 0x3B);

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    ::testing::Values(
        StatusCase{"connecting", R"({"status_num":0,"video_conn_count":2})", SvcStatus::connecting, 2, "connecting_status", kOrange},
        StatusCase{"ready", R"({"status_num":1,"video_conn_count":0})", SvcStatus::ready, 0, "Ready", kGreen},
        StatusCase{"not_ready", R"({"status_num":-1})", SvcStatus::notReady, 7, "not_ready_status", kRed},
        StatusCase{"other_number", R"({"status_num":2,"video_conn_count":3})", SvcStatus::notReady, 3, "not_ready_status", kRed},
        StatusCase{"count_not_integer", R"({"status_num":0,"video_conn_count":"4"})", SvcStatus::connecting, 7,
                   "connecting_status", kOrange},
        StatusCase{"count_fraction", R"({"status_num":0,"video_conn_count":1.5})", SvcStatus::connecting, 7,
                   "connecting_status", kOrange}),
    [](const ::testing::TestParamInfo<StatusCase>& p) { return std::string(p.param.label); });

// Without an integer status the whole answer is refused, even when its count is good:
// {"video_conn_count":5} leaves 7. The value 1.0 is refused too, although it equals 1, because it
// is not stored as an integer.
TEST_F(ConnectionPageTest, BadStatusAnswersLeaveTheLastState) {
  json answers = json::array({R"({"status_num":1,"video_conn_count":7})", "{", "not json", R"({"status_num":"0"})",
                              R"({"video_conn_count":5})", R"({"status_num":1.0,"video_conn_count":3})"});
  ConnectionPage* page = signedIn({}, {{"connect_status", answers}});
  ASSERT_NE(page, nullptr);
  StateGlobal& state = inst->stateGlobal();
  for (const char* bad : {"{", "not json", "[1]", R"({"status_num":"0"})", R"({"video_conn_count":5})",
                          R"({"status_num":1.0,"video_conn_count":3})"}) {
    // Set anew for each text, so a change made by one bad answer cannot carry over into the check
    // of the next.
    state.svcStatus.set(SvcStatus::ready);
    state.videoConnCount.set(7);
    EXPECT_FALSE(applyConnectStatus(state, bad)) << bad;
    EXPECT_EQ(state.svcStatus(), SvcStatus::ready) << bad;
    EXPECT_EQ(state.videoConnCount(), 7) << bad;
  }
  // The polls of the scenario run past the bad answers without changing the state.
  for (int i = 0; i < 8; ++i) tickOnce(*inst);
  EXPECT_EQ(state.svcStatus(), SvcStatus::ready);
  EXPECT_EQ(state.videoConnCount(), 7);
}

TEST_F(ConnectionPageTest, StoppedServiceShowsTheStartLink) {
  ConnectionPage* page = signedIn();
  ASSERT_NE(page, nullptr);
  (void)await(inst->bind().mainSetOption("stop-service", "Y"));
  auto* line = page->findChild<OnlineStatusWidget*>("OnlineStatusWidget");
  // The option is changed after the page is up, so the line has to pick it up on a later tick
  // rather than when it is built.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(*inst);
    return line->statusText() == "Service is not running";
  }, 30));
  auto* link = line->findChild<QPushButton*>("StartServiceLink");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->isVisible());
  EXPECT_EQ(line->dotColor(), kOrange);
  saveShot(page, "connection-service-stopped");
}

// ---- the field ----

TEST_F(ConnectionPageTest, TypingRegroupsTheIdAndKeepsTheCursor) {
  // An empty last ID keeps the prefill from writing into the field while the test types.
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", ""}}}});
  ASSERT_NE(page, nullptr);
  QLineEdit* f = page->field();
  struct Step {
    char key;
    const char* text;
    int cursor;
  };
  // Groups of three count from the right, so the fourth digit turns "123" into "1 234". The cursor
  // goes from 3 to 5: one for the digit and one for the new space.
  for (const Step& s : {Step{'1', "1", 1}, Step{'2', "12", 2}, Step{'3', "123", 3}, Step{'4', "1 234", 5}}) {
    QTest::keyClick(f, s.key);
    EXPECT_EQ(f->text().toStdString(), s.text);
    EXPECT_EQ(f->cursorPosition(), s.cursor) << s.text;
  }
  EXPECT_EQ(page->idController().text, "1 234");
  // A 9 typed into "123 456" right before the space.
  f->setText("123 456");
  // Setting a QLineEdit's text from code does not count as a user edit, so the controller gets the
  // same ID here. Otherwise the two could disagree before the next key.
  page->idController().setId("123456");
  pump();
  // The 9 makes the digits 1239456, regrouped as "1 239 456". Four digits stand before the cursor,
  // and with the new space that is position 5.
  f->setCursorPosition(3);
  QTest::keyClick(f, '9');
  EXPECT_EQ(f->text(), "1 239 456");
  EXPECT_EQ(f->cursorPosition(), 5);
  // Letters are left as typed, spaces included.
  f->clear();
  typeInto(f, "ab 1");
  EXPECT_EQ(f->text(), "ab 1");
  // Removing the first digit of "1 234" puts the cursor at 0, never before it.
  f->setText("1 234");
  page->idController().setId("1234");
  pump();
  // The backspace leaves " 234" with the cursor at 0. Regrouping drops the leading space, and
  // moving the cursor back by that one character would give -1, hence the limit at 0.
  f->setCursorPosition(1);
  QTest::keyClick(f, Qt::Key_Backspace);
  EXPECT_EQ(f->text(), "234");
  EXPECT_EQ(f->cursorPosition(), 0);
  saveShot(page, "connection-field-typed");
}

TEST_F(ConnectionPageTest, EnterConnectsToTheIdWithoutSpaces) {
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", ""}}}});
  ASSERT_NE(page, nullptr);
  typeInto(page->field(), "123456789");
  EXPECT_EQ(page->field()->text(), "123 456 789");
  QTest::keyClick(page->field(), Qt::Key_Return);
  // Connecting runs asynchronously, so the call to the core may appear only after the event loop
  // has turned; until then lastCall is null.
  ASSERT_TRUE(pumpUntil([] { return !lastCall("main_handle_relay_id").is_null(); }));
  EXPECT_EQ(lastCall("main_handle_relay_id")["args"]["id"], "123456789");
}

TEST_F(ConnectionPageTest, LastIdFillsAnEmptyField) {
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", "987654321"}}}});
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return page->field()->text() == "987 654 321"; }));
  // The controller's id() is the bare number, while the field shows the grouped form.
  EXPECT_EQ(page->idController().id(), "987654321");
  saveShot(hub->window(0), "connection-last-id");
}

TEST_F(ConnectionPageTest, FieldModelsLiveInTheContainerWhileThePageDoes) {
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", ""}}}});
  ASSERT_NE(page, nullptr);
  auto id = inst->registry().tryFind<IDTextEditingController>();
  auto plain = inst->registry().tryFind<TextController>();
  ASSERT_NE(id, nullptr);
  ASSERT_NE(plain, nullptr);
  // Compared by address: the container must hold the page's own controller, since a copy would not
  // see later edits.
  EXPECT_EQ(id.get(), &page->idController());
  // A connection started elsewhere in the window shows its ID in the field.
  run(connect(*inst, {}, "555666777"));
  ASSERT_TRUE(pumpUntil([&] { return page->field()->text() == "555 666 777"; }));
  EXPECT_EQ(plain->text, "555 666 777");
  // Signing out ends the page, and its entries go with it.
  userModelOf(*inst).userName.set("");
  // The page is taken down through the event loop, so the container is checked only after this.
  // "page" and "source" must not be used from here on.
  pump();
  EXPECT_EQ(inst->registry().tryFind<IDTextEditingController>(), nullptr);
  EXPECT_EQ(inst->registry().tryFind<TextController>(), nullptr);
  EXPECT_GE(sourceLog->clears, 1);
}

// ---- the Connect menu ----

struct MenuCase {
  const char* label;
  const char* userInfo;  // null: signed out
  std::vector<QString> entries;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.label; }

class ConnectMenu : public ConnectionPageTest, public ::testing::WithParamInterface<MenuCase> {};

// The profile is stored after the page is built, so the menu must follow the stored values and not
// what was known at construction. A signed-out case leaves both options untouched.
TEST_P(ConnectMenu, OffersTheFurtherKindsByProfile) {
  const MenuCase& c = GetParam();
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", "246810"}}}});
  ASSERT_NE(page, nullptr);
  if (c.userInfo) {
    (void)await(inst->bind().mainSetLocalOption("access_token", "tk"));
    (void)await(inst->bind().mainSetLocalOption("user_info", c.userInfo));
  }
  auto* more = page->findChild<QPushButton*>("ConnectMenuButton");
  ASSERT_NE(more, nullptr);
  // A press without a release is enough to open the menu.
  QTest::mousePress(more, Qt::LeftButton, {}, QPoint(14, 14));
  ASSERT_TRUE(pumpUntil([&] { return page->menuOpen() && hub->window(0)->findChild<PopupMenuRoute*>() != nullptr; }));
  std::vector<QString> shown;
  for (QLabel* l : hub->window(0)->findChildren<QLabel*>("ConnectMenuEntry")) shown.push_back(l->text());
  EXPECT_EQ(shown, c.entries);
  saveShot(hub->window(0), QString("connection-menu-") + c.label);
  auto* route = hub->window(0)->findChild<PopupMenuRoute*>();
  if (!c.entries.empty()) {
    // The first entry opens a file transfer to the field's ID.
    auto labels = hub->window(0)->findChildren<QLabel*>("ConnectMenuEntry");
    ASSERT_FALSE(labels.empty());
    // The label found by name is only the text of the entry; the clickable button is its parent.
    auto* button = qobject_cast<QAbstractButton*>(labels.front()->parentWidget());
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(pumpUntil([] { return !lastCall("main_handle_relay_id").is_null(); }));
    EXPECT_EQ(lastCall("main_handle_relay_id")["args"]["id"], "246810");
  } else {
    // An empty menu still opens a route, which has to be popped by hand because there is no entry
    // to click. Both branches must end with menuOpen() false.
    route->pop();
  }
  ASSERT_TRUE(pumpUntil([&] { return !page->menuOpen(); }));
}

// Client and technician are both non-admins; apart from the name they differ only in the note, and
// only the technician gets the entries. The admin gets them with no note at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectMenu,
    ::testing::Values(
        MenuCase{"guest", nullptr, {}},
        MenuCase{"client", R"({"name":"cli","is_admin":false,"note":""})", {}},
        MenuCase{"technician", R"({"name":"tec","is_admin":false,"note":"Técnico de campo"})",
                 {"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling"}},
        MenuCase{"admin", R"({"name":"adm","is_admin":true})",
                 {"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling"}}),
    [](const ::testing::TestParamInfo<MenuCase>& p) { return std::string(p.param.label); });

// ---- suggestions ----

TEST_F(ConnectionPageTest, SuggestionsWaitForTheFirstMergeThenFollowTheText) {
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", ""}}}});
  ASSERT_NE(page, nullptr);
  ASSERT_NE(source, nullptr);
  QLineEdit* f = page->field();
  focusField(page);
  // Focus alone starts the load, before any text is typed.
  EXPECT_EQ(sourceLog->loads, 1);
  EXPECT_EQ(page->suggestionPanel(), nullptr);  // empty text
  typeInto(f, "1");
  ASSERT_NE(page->suggestionPanel(), nullptr);
  EXPECT_NE(page->suggestionPanel()->findChild<QProgressBar*>("SuggestionSpinner"), nullptr);
  // While loading, the panel has the height of a single row.
  EXPECT_EQ(page->suggestionPanel()->height(), 52);
  saveShot(hub->window(0), "connection-suggestions-loading");

  // For the text "1", five peers match: three by ID, "555" by alias and "77" by hostname. "999"
  // has no 1 in any text and stays out.
  source->merge({peer("123456789", "Office"), peer("123000111"), peer("555", "Sala 123"), peer("77", {}, {}, "x123"),
                 peer("812300"), peer("999")});
  pump();
  EXPECT_EQ(page->suggestionPanel()->findChild<QProgressBar*>("SuggestionSpinner"), nullptr);
  EXPECT_EQ(tileIds(page), (std::vector<QString>{"123456789", "123000111", "555", "77", "812300"}));
  EXPECT_EQ(page->suggestionPanel()->height(), 200);
  EXPECT_LE(page->suggestionPanel()->width(), 319);
  ASSERT_FALSE(sourceLog->queried.empty());
  // Online states are asked for the five peers shown, not for the six that were merged.
  EXPECT_EQ(sourceLog->queried.back().size(), 5u);

  typeInto(f, "23");  // "123"
  EXPECT_EQ(tileIds(page).size(), 5u);
  typeInto(f, "00");  // "12 300" queries 12300
  EXPECT_EQ(f->text(), "12 300");
  // "Sala 123" and "x123" drop out because nothing follows their 123. "812300" stays, as the match
  // may begin inside the ID.
  EXPECT_EQ(tileIds(page), (std::vector<QString>{"123000111", "812300"}));
  f->selectAll();
  // The letters keep the space in the query, so "sala 1" can match the alias "Sala 123".
  typeInto(f, "Sala 1");
  EXPECT_EQ(tileIds(page), (std::vector<QString>{"555"}));
  f->selectAll();
  typeInto(f, "12300011");
  ASSERT_EQ(tileIds(page), (std::vector<QString>{"123000111"}));
  saveShot(hub->window(0), "connection-suggestions-one");
  f->selectAll();
  typeInto(f, "nothing");
  // Once the peers are loaded, a text without matches removes the panel instead of showing an
  // empty one.
  EXPECT_EQ(page->suggestionPanel(), nullptr);

  // Two suggestions, then choosing one.
  f->selectAll();
  typeInto(f, "1230");
  ASSERT_EQ(tileIds(page), (std::vector<QString>{"123000111", "812300"}));
  EXPECT_EQ(page->suggestionPanel()->height(), 100);
  saveShot(hub->window(0), "connection-suggestions-two");
  auto* tile = qobject_cast<QPushButton*>(page->suggestionPanel()->findChildren<QWidget*>("SuggestionTile").front());
  ASSERT_NE(tile, nullptr);
  tile->click();
  pump();
  // Choosing a tile writes the grouped ID, not the bare one, to the field and the controller
  // alike.
  EXPECT_EQ(f->text(), "123 000 111");
  EXPECT_EQ(page->idController().text, "123 000 111");
}

class PageShots : public ConnectionPageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PageShots, LightAndDark) {
  const bool dark = GetParam();
  ConnectionPage* page = signedIn({{"main_get_last_remote_id", {{"value", "123456789"}}}});
  ASSERT_NE(page, nullptr);
  applyTheme(hub->window(0), dark);
  // The prefill arrives after the page is shown, so the picture waits for it; otherwise the field
  // could still be empty.
  ASSERT_TRUE(pumpUntil([&] { return page->field()->text() == "123 456 789"; }));
  for (int i = 0; i < 2; ++i) tickOnce(*inst);
  saveShot(hub->window(0), QString("connection-page-") + (dark ? "dark" : "light"));
}

INSTANTIATE_TEST_SUITE_P(Themes, PageShots, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

}  // namespace
}  // namespace korvane::testing
