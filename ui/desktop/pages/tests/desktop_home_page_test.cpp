// The home page of a real main instance on the stand-in core: the own ID and its copy,
// the help-card slot, the permission rows, the tick, the guest and signed-in layouts, the
// connection page's ID suggestions and the remote configuration (fake account server).
#include <QClipboard>
#include <QFocusEvent>
#include <QImage>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include "account_server_fixture.hpp"
#include "common/formatter/id_formatter.hpp"
#include "common/widgets/id_autocomplete.hpp"
#include "desktop/pages/desktop_home_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "main/app_shell.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/main.hpp"
#include "main/theme.hpp"
#include "models/remote_config.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// The fixture for the home page tests. SetUp() only stores the page factory; a test first scripts
// the core with standin::scenario() and then calls started(), so the page's first reads already
// meet the scripted answers.
class HomePageTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The main window's tab page with the home page as its first tab.
    prepare = [](InstanceContext& ctx) {
      // The two part callbacks can run after this factory has returned, so they hold a copied
      // pointer to the context instead of referring to the local parameter. The context has to
      // outlive the page.
      shellOf(ctx).views.desktopTabPage = [](InstanceContext& c) -> QWidget* {
        DesktopTabPageParts parts;
        InstanceContext* cp = &c;
        parts.homePage = [cp]() -> QWidget* { return new DesktopHomePage(*cp); };
        parts.userName = [cp] { return userModelOf(*cp).userName(); };
        return new DesktopTabPage(c, std::move(parts));
      };
    };
  }
  // Looks the page up by type and object name on each call and gives null when window 0 holds
  // none. Helpers such as rows() dereference the result unchecked, so they need a started
  // instance.
  DesktopHomePage* home() { return hub->window(0)->findChild<DesktopHomePage*>("DesktopHomePage"); }
  // Runs the due timers (the tick among them) and lets their core calls answer.
  void tickOnce(InstanceContext& ctx, int64_t ms = 1000) {
    // The order matters: advancing the virtual clock makes the timers due, and the event loop then
    // gets time to deliver the answers of the calls they made. Pumping first would leave those
    // answers for the next round.
    clockOf(ctx).advance(ms);
    pump(50);
  }
  // Three ticks are three virtual seconds by default. An answer that arrives in one tick can thus
  // be acted on in a later one before the test looks at the page.
  void settle(InstanceContext& ctx) {
    for (int i = 0; i < 3; ++i) tickOnce(ctx);
  }
  // Builds on a copy of `extra`, so "system" and "calls" replace entries of the same name in it.
  // With `extra` {"error": "install_tip"} and no calls, the result holds "error", the given
  // "system" and an empty "calls" object.
  static json scenarioWith(json system, json calls = json::object(), json extra = json::object()) {
    json s = extra;
    s["system"] = std::move(system);
    s["calls"] = std::move(calls);
    return s;
  }
  // The neutral starting point: with all four permissions granted, a test changes just the entries
  // it is about, and a missing-permission row can come only from that change.
  static json allGranted() {
    return {{"permissions",
             {{"screen_recording", {{"granted", true}}}, {"accessibility", {{"granted", true}}},
              {"input_monitoring", {{"granted", true}}}, {"daemon", {{"granted", true}}}}}};
  }
  // Reads label and state from the rows' dynamic properties, in the order findChildren() meets
  // them. Tests compare the whole list, so a changed row order fails them as much as a changed
  // state.
  std::vector<std::pair<QString, bool>> rows() {
    std::vector<std::pair<QString, bool>> out;
    for (QWidget* r : home()->findChildren<QWidget*>("PermissionRow"))
      out.emplace_back(r->property("label").toString(), r->property("granted").toBool());
    return out;
  }
};

TEST_F(HomePageTest, ShowsTheOwnIdAndCopiesItOnDoubleClick) {
  standin::scenario(scenarioWith(allGranted(), {{"main_get_my_id", {{"value", "123456789"}}}}));
  InstanceContext& ctx = started({});
  settle(ctx);
  ASSERT_NE(home(), nullptr);
  auto* field = home()->findChild<QLineEdit*>("IDField");
  ASSERT_NE(field, nullptr);
  // The ID comes by an asynchronous call, so each round ticks before it looks. The shown text is
  // grouped in threes: 123456789 becomes "123 456 789".
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return field->text() == "123 456 789";
  }, 50));
  EXPECT_TRUE(field->isReadOnly());
  // Emptied first, so that the text found below can only come from the double click and not from
  // an earlier copy.
  QGuiApplication::clipboard()->clear();
  QTest::mouseDClick(field, Qt::LeftButton);
  pump();
  // The copy keeps the grouping spaces; it is the shown text and not the raw nine digits.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123 456 789");
  bool toast = false;
  // findChildren() also returns hidden labels, hence the visibility check beside the text.
  for (QLabel* l : hub->window(0)->findChildren<QLabel*>())
    if (l->text() == "Copied" && l->isVisible()) toast = true;
  EXPECT_TRUE(toast);
  saveShot(hub->window(0), "home-guest-copied");
  // Compares pointers, not values: the page has to use the very flag object registered under
  // "stop-service", or a change made through the registry would not reach it.
  EXPECT_EQ(ctx.registry().tryFind<Rx<bool>>("stop-service"), home()->serviceStopped());
}

// The ID the stand-in core makes and keeps for this device (none scripted) is the one shown.
TEST_F(HomePageTest, ShowsTheIdTheCoreReports) {
  standin::scenario(scenarioWith(allGranted()));
  InstanceContext& ctx = started({});
  settle(ctx);
  // waitFor() runs the event loop until the core has answered. The expected ID is asked from the
  // core because this scenario scripts none.
  const std::string reported = QCoro::waitFor(ctx.bind().mainGetMyId());
  ASSERT_FALSE(reported.empty());
  auto* field = home()->findChild<QLineEdit*>("IDField");
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return field->text() == formatID(QString::fromStdString(reported));
  }, 50)) << field->text().toStdString();
  saveShot(hub->window(0), "home-own-id");
}

// The ID board shows the whole ID in the guest and in the signed-in layout, a long one in
// a smaller size; the first digits are never scrolled out of view.
class OwnIds : public HomePageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OwnIds, ShowWholeInBothLayouts) {
  const QString id = GetParam();
  standin::scenario(scenarioWith(allGranted(), {{"main_get_my_id", {{"value", id.toStdString()}}}}));
  InstanceContext& ctx = started({});
  settle(ctx);
  // ASSERT macros return from the lambda only, so a failure in the guest layout still lets the
  // test go on to sign in. SCOPED_TRACE puts the layout's name into the failure message.
  auto check = [&](const char* layout) {
    SCOPED_TRACE(layout);
    auto* field = home()->findChild<QLineEdit*>("IDField");
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(pumpUntil([&] {
      tickOnce(ctx);
      return field->text() == formatID(id);
    }, 50)) << field->text().toStdString();
    pump();
    // The width of the whole text, whether or not it fits. Together with the cursor position at
    // the end it tells where the text starts, even when that point is scrolled out of sight.
    const int advance = field->fontMetrics().horizontalAdvance(field->text());
    field->setCursorPosition(static_cast<int>(field->text().size()));
    // The cursor rectangle at the last position marks the end of the text; subtracting the advance
    // gives its start. With a text 200 wide and the cursor at 158, the start is at -42: the first
    // digits are scrolled away and the check fails.
    const QRect end = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // The text starts inside the field and ends inside it.
    EXPECT_GE(end.center().x() - advance, 0);
    EXPECT_LE(end.center().x(), field->width());
    // A nine-digit ID keeps the board's size.
    if (id.size() <= 9) {
      // The longer IDs are left out here because they may shrink; for them only the fit checked
      // above counts.
      EXPECT_EQ(field->font().pixelSize(), 22);
    }
    saveShot(hub->window(0), QString("home-id-%1-%2").arg(id.size()).arg(layout));
  };
  check("guest");
  userModelOf(ctx).getLoginResponseFromAuthBody(
      {{"type", "access_token"}, {"access_token", "tok-1"}, {"user", {{"name", "ana"}}}});
  settle(ctx);
  // Checked before the second round, so that the signed-in measurements are known to come from the
  // wide window and not from a compact one that has yet to change.
  ASSERT_EQ(hub->window(0)->size(), QSize(1000, 640));
  check("signed-in");
}

// The length of the ID serves as the test's name: the first is 9, the second 10 and the host name
// 35. A new ID needs a length not used yet, since GoogleTest refuses two tests of one name.
INSTANTIATE_TEST_SUITE_P(Ids, OwnIds,
                         ::testing::Values("211282346", "1234567890", "a-rather-long-host-name-as-id.local", ""),
                         [](const auto& p) { return std::to_string(std::string(p.param).size()); });

// One row of the help-card table: the conditions that hold together and the single card expected
// from them. `label` becomes both the test's name and part of the picture's file name, so it may
// hold only letters, digits and underscores.
struct HelpCase {
  const char* label;
  // Must not be null, as the test reads its first character to see whether an address is given.
  // The same holds for `error`.
  const char* updateUrl;
  const char* error;
  bool missingPermission;
  bool incomingOnly;
  bool hideHelpCards;
  HelpCard want;
  const char* shown;  // object name of the card, or null
};

class HelpCards : public HomePageTest, public ::testing::WithParamInterface<HelpCase> {};

// Checks the outcome twice, by the page's own helpCard() value and by the widgets found in it, so
// a card left behind by another state is noticed too.
TEST_P(HelpCards, ShowExactlyTheFirstThatApplies) {
  const HelpCase& c = GetParam();
  json system = allGranted();
  // A thousand polls are far more than settle() brings about, so the permission stays missing for
  // the whole test.
  if (c.missingPermission) system["permissions"]["input_monitoring"] = {{"granted", false}, {"grant_after_polls", 1000}};
  json calls = json::object();
  if (c.incomingOnly) calls["is_incoming_only"] = {{"value", true}};
  // The scripted answer is bound to the call and names no option, so it does not single out the
  // one that hides the cards.
  if (c.hideHelpCards) calls["main_get_buildin_option"] = {{"value", "Y"}};
  // The start-up's update check answers the same address a second later.
  standin::scenario(scenarioWith(system, calls, {{"error", c.error}, {"software_update_url", c.updateUrl}}));
  InstanceContext& ctx = started({});
  // Sets the address directly, so the case does not depend on when the update check answers. It
  // comes before settle(), which gives the page time to rebuild.
  if (*c.updateUrl) ctx.stateGlobal().updateUrl.set(c.updateUrl);
  settle(ctx);
  ASSERT_NE(home(), nullptr);
  EXPECT_EQ(home()->helpCard(), c.want);
  for (const char* name : {"quillmarUpdateNotice", "InstallCard", "PermissionsCard", "QuitButton"}) {
    bool there = home()->findChild<QWidget*>(name) != nullptr;
    // At most one of the four names may be found. The null test comes first because a std::string
    // must not be built from a null pointer; a row without a card thus expects all four to be
    // absent.
    EXPECT_EQ(there, c.shown && std::string(c.shown) == name) << name;
  }
  saveShot(hub->window(0), QString("home-help-") + c.label);
  // Holds for the row "update_over_all" only. That row also lacks a permission and is
  // incoming-only, so the error card shown afterwards proves the next step of the order as well.
  if (*c.updateUrl && *c.error) {
    // Once the address is cleared the error card shows.
    ctx.stateGlobal().updateUrl.set("");
    pump();
    EXPECT_EQ(home()->helpCard(), HelpCard::errorCard);
  }
}

// The first four rows fix the order: update notice, error, permissions, quit. Each of the first
// three also sets a condition of a lower rank that must lose. The last two rows differ just in the
// error text: hiding the cards suppresses "install_tip" but not "install_daemon_tip".
INSTANTIATE_TEST_SUITE_P(
    Table, HelpCards,
    ::testing::Values(
        HelpCase{"update_over_all", "https://example.invalid/k.dmg", "install_tip", true, true, false,
                 HelpCard::updateNotice, "quillmarUpdateNotice"},
        HelpCase{"error_over_permissions", "", "install_tip", true, false, false, HelpCard::errorCard, "InstallCard"},
        HelpCase{"permissions", "", "", true, true, false, HelpCard::permissions, "PermissionsCard"},
        HelpCase{"quit_incoming_only", "", "", false, true, false, HelpCard::quit, "QuitButton"},
        HelpCase{"nothing", "", "", false, false, false, HelpCard::none, nullptr},
        HelpCase{"hidden_error", "", "install_tip", false, false, true, HelpCard::none, nullptr},
        HelpCase{"daemon_tip_never_hidden", "", "install_daemon_tip", false, false, true, HelpCard::errorCard,
                 "InstallCard"}),
    [](const ::testing::TestParamInfo<HelpCase>& p) { return std::string(p.param.label); });

TEST_F(HomePageTest, PermissionRowsAndTheirRecheck) {
  json system = allGranted();
  // Two polls are enough for this grant, while the daemon entry below stays refused through the
  // test. One row can so turn to granted while another keeps the card open.
  system["permissions"]["screen_recording"] = {{"granted", false}, {"grant_after_polls", 2}};
  system["permissions"]["daemon"] = {{"granted", false}, {"grant_after_polls", 1000}};
  standin::scenario(scenarioWith(system));
  InstanceContext& ctx = started({});
  settle(ctx);
  using R = std::vector<std::pair<QString, bool>>;
  // Granted permissions are listed as well as missing ones, as long as the card is shown.
  EXPECT_EQ(rows(), (R{{QString::fromUtf8("Gravação de Tela"), false}, {"Acessibilidade", true},
                       {"Monitoramento de Entrada", true}, {"Iniciar com o sistema", false}}));
  saveShot(hub->window(0), "home-permissions");
  // "Configure" asks the system; the tick sees the grant without any further action.
  QPushButton* configure = nullptr;
  for (QWidget* r : home()->findChildren<QWidget*>("PermissionRow"))
    if (r->property("label").toString() == QString::fromUtf8("Gravação de Tela"))
      configure = r->findChild<QPushButton*>("PermissionAction");
  // Stops here when the row or its button was not found; the click below would otherwise go
  // through a null pointer.
  ASSERT_NE(configure, nullptr);
  configure->click();
  pump();
  // The rows are read afresh in each round, because the page may have rebuilt them since. The
  // empty check guards r[0], which is the screen recording row.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    auto r = rows();
    return !r.empty() && r[0].second;
  }, 20));
  // With the service stopped the start-with-system row goes, and with it the last missing row.
  (void)await(ctx.bind().mainSetOption("stop-service", "Y"));
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return home()->serviceStopped()->value();
  }, 20));
  // The whole list is empty, not just one row shorter: three rows were granted and only the
  // start-with-system row was missing, so without it there is no reason left for the card.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(home()->helpCard(), HelpCard::none);
}

// Two permissions are missing here but one row is expected: an outgoing-only build leaves out the
// missing screen recording, and the granted entries are not listed either.
TEST_F(HomePageTest, AnOutgoingOnlyBuildShowsOnlyTheInputMonitoringRow) {
  json system = allGranted();
  system["permissions"]["input_monitoring"] = {{"granted", false}, {"grant_after_polls", 1000}};
  system["permissions"]["screen_recording"] = {{"granted", false}, {"grant_after_polls", 1000}};
  standin::scenario(scenarioWith(system, {{"is_outgoing_only", {{"value", true}}}}));
  InstanceContext& ctx = started({});
  settle(ctx);
  using R = std::vector<std::pair<QString, bool>>;
  EXPECT_EQ(rows(), (R{{"Monitoramento de Entrada", false}}));
  // An outgoing-only build shows no ID board, yet the settings must stay within reach.
  EXPECT_EQ(home()->findChild<QWidget*>("IDBoard"), nullptr);
  EXPECT_NE(home()->findChild<QWidget*>("SettingsButton"), nullptr);
  saveShot(hub->window(0), "home-outgoing-only");
}

TEST_F(HomePageTest, TheTickFollowsTheErrorAndTheStopServiceFlag) {
  standin::scenario(scenarioWith(allGranted()));
  InstanceContext& ctx = started({});
  settle(ctx);
  EXPECT_EQ(home()->helpCard(), HelpCard::none);
  // Scripted while the instance is running; the page can learn of the new error only by asking the
  // core again in a later tick.
  standin::scenario(scenarioWith(allGranted(), json::object(), {{"error", "install_tip"}}));
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return home()->helpCard() == HelpCard::errorCard;
  }, 20));
  EXPECT_EQ(home()->mainErrorText(), "install_tip");
  // Counted from before the option changes. Later ticks read the same value again, and such a
  // repeat must not notify the listeners, so the count has to end at exactly one.
  int flips = 0;
  home()->serviceStopped()->addListener([&] { ++flips; });
  (void)await(ctx.bind().mainSetOption("stop-service", "Y"));
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return home()->serviceStopped()->value();
  }, 20));
  EXPECT_EQ(flips, 1);
}

class Layouts : public HomePageTest, public ::testing::WithParamInterface<bool> {};

// One page object is taken through guest, signed-in and guest again. The `page` pointer is fetched
// once, so the test also relies on the layout changing inside the page and not by replacing it.
TEST_P(Layouts, GuestCompactThenSignedInWideThenCompactAgain) {
  const bool dark = GetParam();
  const QString theme = dark ? "dark" : "light";
  standin::scenario(scenarioWith(allGranted(), {{"main_get_my_id", {{"value", "123456789"}}}}));
  InstanceContext& ctx = started({});
  applyTheme(hub->window(0), dark);
  settle(ctx);
  NativeWindow* w = hub->window(0);
  DesktopHomePage* page = home();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QWidget*>("HomeDivider"), nullptr);
  EXPECT_EQ(page->findChild<QWidget*>("ConnectionPage"), nullptr);
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // not resizable
  // The window is 2 wider and 38 higher than the size the page reports. The page's width of 280
  // therefore gives a window 282 wide.
  EXPECT_EQ(w->size(), page->incomingOnlyHomeSize() + QSize(2, 38));
  EXPECT_EQ(page->incomingOnlyHomeSize().width(), 280);
  saveShot(w, "home-guest-" + theme);

  // The account of a sign-in reply, as the sign-in dialog gets it.
  UserModel& user = userModelOf(ctx);
  user.getLoginResponseFromAuthBody(
      {{"type", "access_token"}, {"access_token", "tok-1"}, {"user", {{"name", "ana"}, {"display_name", "Ana B"}}}});
  settle(ctx);
  // The divider and the connection page belong to the wide layout only; both were checked to be
  // absent before the sign-in.
  EXPECT_NE(page->findChild<QWidget*>("HomeDivider"), nullptr);
  EXPECT_NE(page->findChild<QWidget*>("ConnectionPage"), nullptr);
  EXPECT_NE(w->minimumSize(), w->maximumSize());  // resizable
  EXPECT_EQ(w->size(), QSize(1000, 640));
  EXPECT_EQ(page->findChild<QWidget*>("LeftPane")->width(), 200);
  auto* link = page->findChild<QPushButton*>("AccountLink");
  ASSERT_NE(link, nullptr);
  // Compares only the end of the text, so whatever the entry puts before the name is left open.
  EXPECT_TRUE(link->text().endsWith("Ana B")) << link->text().toStdString();
  saveShot(w, "home-signed-in-" + theme);
  // A new display name of the same account reaches the entry.
  user.displayName.set("Ana Bell");
  settle(ctx);
  // Looked up again, since the entry may have been rebuilt for the new name. The old text cannot
  // pass by chance: "Ana B" does not end with "Ana Bell".
  link = page->findChild<QPushButton*>("AccountLink");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->text().endsWith("Ana Bell")) << link->text().toStdString();

  // Only the user name changes here, the token of the reply is not touched; that alone must bring
  // back the compact, fixed-size layout.
  user.userName.set("");
  settle(ctx);
  EXPECT_EQ(page->findChild<QWidget*>("HomeDivider"), nullptr);
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_EQ(w->size(), page->incomingOnlyHomeSize() + QSize(2, 38));
}

INSTANTIATE_TEST_SUITE_P(Themes, Layouts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

// ---- the connection page's suggestions on the real home page ----

class Suggestions : public HomePageTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Collects the tiles anew on each call and returns an empty list while there is no suggestion
  // panel, so callers can poll it before the panel opens.
  std::vector<AutocompletePeerTile*> tiles(ConnectionPage* page) {
    std::vector<AutocompletePeerTile*> out;
    if (QWidget* panel = page->suggestionPanel())
      for (auto* t : panel->findChildren<AutocompletePeerTile*>()) out.push_back(t);
    return out;
  }
  std::vector<QString> ids(ConnectionPage* page) {
    std::vector<QString> out;
    for (auto* t : tiles(page)) out.push_back(t->peer().id);
    return out;
  }
  // Also false for an ID that is not listed. A negative check therefore means something only after
  // ids() has shown that the tile exists.
  bool online(ConnectionPage* page, const QString& id) {
    for (auto* t : tiles(page))
      if (t->peer().id == id) return t->peer().online;
    return false;
  }
};

TEST_P(Suggestions, TypingListsTheMergedPeersOfTheCoresStoresThenTheirOnlineMarks) {
  const bool dark = GetParam();
  const QString theme = dark ? "dark" : "light";
  // The discovered list comes before the recent one; an ID in both is suggested once.
  json extra = {
      {"peers", json::array({{{"id", "123456789"}, {"alias", "Office"}, {"platform", "Linux"}, {"username", "ana"},
                              {"hostname", "pc1"}},
                             {{"id", "123000111"}, {"hostname", "lab"}},
                             {{"id", "987654321"}, {"hostname", "far"}}})},
      {"lan_peers", json::array({{{"id", "123777888"}, {"hostname", "lan-box"}, {"platform", "Windows"}},
                                 {{"id", "123456789"}, {"hostname", "pc1"}}})},
      {"ui", {{"onlines", json::array({"123456789", "123777888"})}}}};
  standin::scenario(scenarioWith(allGranted(), {{"main_get_last_remote_id", {{"value", ""}}}}, extra));
  InstanceContext& ctx = started({});
  applyTheme(hub->window(0), dark);
  // The connection page is part of the signed-in layout only, so a user name is set before the
  // page is looked up.
  userModelOf(ctx).userName.set("ana");
  settle(ctx);
  auto* page = hub->window(0)->findChild<ConnectionPage*>("ConnectionPage");
  ASSERT_NE(page, nullptr);
  // Sent straight to the field, so the focus handling runs even if the test window does not own
  // the keyboard focus.
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(page->field(), &in);
  pump();
  for (char ch : std::string("123")) QTest::keyClick(page->field(), ch);
  pump();
  // The discovered peers come first: 123777888, then 123456789. The recent list adds only
  // 123000111, as 123456789 is already there and 987654321 does not match "123".
  const std::vector<QString> merged = {"123777888", "123456789", "123000111"};
  ASSERT_TRUE(pumpUntil([&] { return ids(page) == merged; }, 5000)) << ids(page).size();
  // The test has not advanced the virtual clock since the typing, so the tiles are listed before
  // any online state is known.
  for (const QString& id : merged) EXPECT_FALSE(online(page, id)) << id.toStdString();
  // The online query goes out once typing has paused; its answer marks the tiles.
  EXPECT_TRUE(pumpUntil([&] {
    // Each round moves the clock by 400 ms, which lets the typing pause run out and later timers
    // fire; the short pump then delivers the answer.
    clockOf(ctx).advance(400);
    pump(10);
    return online(page, "123456789") && online(page, "123777888");
  }, 200));
  EXPECT_FALSE(online(page, "123000111"));
  json query = lastCall("query_onlines");
  ASSERT_TRUE(query.contains("args")) << query.dump();
  std::vector<std::string> asked = query["args"]["ids"];
  // Sorted because the order of the IDs in the query does not matter, only that the three
  // suggested ones are asked for and the unmatched fourth is not.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"123000111", "123456789", "123777888"}));

  // The row's text side is on the theme's background.
  auto rows = tiles(page);
  ASSERT_FALSE(rows.empty());
  QImage row = rows.front()->grab().toImage();
  const QColor want = (dark ? MyTheme::darkTheme() : MyTheme::lightTheme()).schemeBackground;
  // Samples a point 12 pixels from the right edge, on the text side and away from the left part of
  // the row. Only the colour channels are compared, without alpha.
  EXPECT_EQ(row.pixelColor(row.width() - 12, 40).rgb(), want.rgb());
  saveShot(hub->window(0), "home-suggestions-" + theme);
}

INSTANTIATE_TEST_SUITE_P(Themes, Suggestions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

// ---- the remote configuration on the home page ----

class RemoteConfiguration : public HomePageTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Wraps the inherited prepare step. The old function is copied into `pages` first; calling
  // `prepare` itself from inside the new one would recurse without end.
  void SetUp() override {
    HomePageTest::SetUp();
    auto pages = prepare;
    prepare = [pages](InstanceContext& ctx) {
      pages(ctx);
      installRemoteConfigUpdateCheck(ctx);
    };
  }
  // Counts over the server's whole request list, which the test never empties. A further load
  // therefore shows as a higher total and not as a fresh one.
  std::size_t configRequests() {
    std::size_t n = 0;
    for (auto& r : server.requests())
      if (r["path"] == kQuillmarConfigPath) ++n;
    return n;
  }
  // Built with the fixture object and so before SetUp(), which makes base() available when a test
  // writes its scenario.
  FakeAccountServer server;
};

TEST_P(RemoteConfiguration, GuestsGetTheSupportChatAndTheUpdateNoticeNamesTheVersion) {
  const bool dark = GetParam();
  const QString theme = dark ? "dark" : "light";
  const json chat = {{"whatsapp", {{"ativo", true}, {"numero", "+55 11 98765-4321"}, {"mensagem", "Meu ID: {id}"}}}};
  server.setState({{"config", {{"document", chat}}}});
  // The API address is given with a trailing slash on purpose to be joined cleanly:
  // configRequests() compares the path exactly, so a doubled slash would not be counted.
  standin::scenario(scenarioWith(allGranted(), {{"main_get_my_id", {{"value", "123456789"}}},
                                                {"main_get_api_server", {{"value", server.base() + "/"}}}}));
  InstanceContext& ctx = started({});
  applyTheme(hub->window(0), dark);
  std::vector<QUrl> links;
  // Replaces the launcher so that the click below records the address and does not open a browser.
  ctx.single<UrlLauncher>().open = [&](const QUrl& u) { links.push_back(u); };
  QPushButton* button = nullptr;
  // Waits for the ID as well as the button, since the chat message built later contains the ID.
  // The button is tested for null before it is used.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    button = home()->findChild<QPushButton*>("quillmarWhatsappButton");
    return button && button->isVisible() && home()->findChild<QLineEdit*>("IDField")->text() == "123 456 789";
  }, 200));
  // The wait above may have passed many virtual seconds, yet the configuration has been loaded
  // just once: loading follows its own period and not the tick.
  EXPECT_EQ(configRequests(), 1u);
  EXPECT_TRUE(remoteConfigOf(ctx).hasConfigTimer());

  // The update check's event: the version is recorded before the address is stored.
  QString versionWhenUrlSet = "unset";
  QObject probe;
  // Reads the version at the very moment the address changes. Were the address stored first, this
  // would catch the earlier version, and a notice built from the same signal would name the wrong
  // one.
  ctx.stateGlobal().updateUrl.listen(&probe, [&] { versionWhenUrlSet = remoteConfigOf(ctx).quillmarUpdateVersion(); });
  json event = {{"name", "check_software_update_finish"}, {"url", "https://example.invalid/k.dmg"}, {"version", "1.6.0"}};
  run(ctx.platformFFI().handleGlobalItem(event.dump()));
  ASSERT_TRUE(pumpUntil([&] { return home()->helpCard() == HelpCard::updateNotice; }, 500));
  EXPECT_EQ(versionWhenUrlSet, "1.6.0");
  auto* headline = home()->findChild<QLabel*>("quillmarUpdateHeadline");
  ASSERT_NE(headline, nullptr);
  EXPECT_EQ(headline->text(), QString::fromUtf8("Há uma versão nova do Quillmar (1.6.0)"));
  // The compact window follows its pane once the notice is in: nothing to scroll.
  settle(ctx);
  settle(ctx);
  QScrollArea* scroll = nullptr;
  // Walks up from the pane to the nearest enclosing scroll area, passing the viewport in between,
  // and ends with null at the top. A scroll bar maximum of 0 then means that the content fits
  // completely.
  for (QObject* o = home()->leftPane(); o && !scroll; o = o->parent()) scroll = qobject_cast<QScrollArea*>(o);
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
  // The notice's button label stands out from the card, in both themes.
  auto* update = home()->findChild<QPushButton*>("quillmarUpdateButton");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->text(), "Update");
  // Grabbed from the window: the button alone has no card behind it.
  QWidget* window = update->window();
  const QImage label = window->grab(QRect(update->mapTo(window, QPoint(0, 0)), update->size())).toImage();
  // The reference colour is taken inside the button near its corner; the scan below skips a rim of
  // 4 pixels so that the border and its corners do not count as text.
  const QColor ground = label.pixelColor(5, 5);
  int inked = 0;
  for (int y = 4; y < label.height() - 4; ++y)
    for (int x = 4; x < label.width() - 4; ++x) {
      const QColor p = label.pixelColor(x, y);
      // Adds 1 for a pixel whose three channel differences sum to more than 150. On a white
      // ground, grey 200 counts (3 x 55 = 165) and grey 210 does not (3 x 45 = 135), so faint
      // smoothing is left out.
      inked += std::abs(p.red() - ground.red()) + std::abs(p.green() - ground.green()) +
                   std::abs(p.blue() - ground.blue()) > 150;
    }
  EXPECT_GT(inked, 20);
  saveShot(hub->window(0), "home-remote-config-" + theme);
  saveShot(home()->leftPane(), "home-remote-config-pane-" + theme);

  // Fetched again, because the pane may have been rebuilt when the notice came in and the earlier
  // pointer could be stale.
  button = home()->findChild<QPushButton*>("quillmarWhatsappButton");
  ASSERT_NE(button, nullptr);
  button->click();
  ASSERT_TRUE(pumpUntil([&] { return !links.empty(); }, 500));
  // The number keeps only its digits: "+55 11 98765-4321" becomes 5511987654321. {id} is replaced
  // by the grouped ID, and the text is percent-encoded, a space as %20 and the colon as %3A.
  EXPECT_EQ(links[0].toString(QUrl::FullyEncoded),
            quillmarChatLinkBase() + "5511987654321?text=Meu%20ID%3A%20123%20456%20789");

  // Thirty minutes on, the one timer loads again.
  clockOf(ctx).advance(kQuillmarConfigPeriodMs);
  EXPECT_TRUE(pumpUntil([&] {
    tickOnce(ctx);
    return configRequests() >= 2;
  }, 200));
  EXPECT_EQ(server.violations(), json::array());

  // Signed in, the chat is no longer offered.
  userModelOf(ctx).userName.set("ana");
  // Lets the page switch to the signed-in layout before the chat's absence is checked.
  settle(ctx);
  EXPECT_EQ(home()->findChild<QWidget*>("SupportChat"), nullptr);
  EXPECT_EQ(home()->findChild<QPushButton*>("quillmarWhatsappButton"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Themes, RemoteConfiguration, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

}  // namespace
}  // namespace korvane::testing
