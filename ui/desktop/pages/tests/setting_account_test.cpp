// The Account and About tabs in a real main window over the stand-in core, signing in to
// and out of the stand-in account server on loopback with the real sign-in dialog.
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "account_server_fixture.hpp"
#include "desktop/widgets/login/login_dialog.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/msgbox.hpp"
#include "models/user_model.hpp"
#include "settings_tab_fixture.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// A small PNG as the account server would serve it.
std::string pngBase64() {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(QColor(0, 113, 255));
  // The buffer writes straight into bytes, so the PNG is made in memory. bytes is declared first
  // and so outlives the buffer that points to it.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

// Runs the tab against a live account server: SetUp hooks in the real dialogs and two accounts,
// openAccount() points the core at the server, and signIn() drives the dialog by its field names.
// TearDown then undoes the hooks.
class AccountTabTest : public SettingsTabTest {
 protected:
  void SetUp() override {
    SettingsTabTest::SetUp();
    setSettingsLoginDialog([](InstanceContext& c) { return loginDialog(c); });
    setSettingsLogOutDialog([](InstanceContext& c) { logOutConfirmDialog(c); });
    // The two accounts differ in what the tab must do with them: ana has a padded display name and
    // no avatar, while bob's display name equals his user name and comes with an avatar path.
    server.setState({{"accounts",
                      {{"users",
                        {{"ana", {{"password", "pw-ana"}, {"display_name", " Ana B "}}},
                         {"bob", {{"password", "pw-bob"}, {"display_name", "bob"}, {"avatar", "/avatar.png"}}}}}}},
                     // The sign-in pulls the address books too.
                     {"ab", {{"books", {{"personal-guid", Json::object()}}}}}});
  }
  void TearDown() override {
    // Open dialogs go first, while the window and the context they belong to still exist.
    dialogManagerOf(*ctx).dismissAll();
    // A sign-out still on its way ends before the instance does.
    pumpUntil([&] { return userModelOf(*ctx).pendingLogoutRequests() == 0; }, 2000);
    // The hooks are set through free functions, not on the fixture, so empty ones are put back to
    // keep them out of the next test.
    setSettingsLoginDialog({});
    setSettingsLogOutDialog({});
    EXPECT_EQ(server.violations(), Json::array()) << server.violations().dump();
    SettingsTabTest::TearDown();
  }
  // The core learns the server's address only after the tab is open, so this must come before a
  // sign-in.
  SettingTabView* openAccount() {
    SettingTabView* t = open(Key::account, {{"system", {{"installed", false}}}});
    pointCoreAt(ctx->bind(), server);
    return t;
  }
  // Pumps while the instance's clock moves, so that the core's HTTP polls run.
  template <typename Pred>
  bool waitFor(Pred pred) {
    // The condition is tested before the clock moves, so one that already holds costs no virtual
    // time. Otherwise each round advances the clock by 20 and tests again.
    return pumpUntil([&] {
      if (pred()) return true;
      clock().advance(20);
      return pred();
    }, 10000);
  }
  // The same button signs in and signs out. It is looked up on each call, so that a button
  // replaced by a rebuild is not used through an old pointer.
  QPushButton* action() { return find<QPushButton>("AccountAction"); }
  // A failed ASSERT here returns from this helper only and the calling test runs on, so callers
  // check the resulting tab themselves.
  void signIn(const QString& user, const QString& password) {
    action()->click();
    ASSERT_TRUE(waitFor([&] {
      // The frame, its content and the content's name are tested in that order, as the dialog may
      // not be up yet while this is polled.
      return topFrame() && topFrame()->content() && topFrame()->content()->objectName() == "LoginDialog";
    }));
    pump(50);
    topFrame()->findChild<QLineEdit*>("UserName")->setText(user);
    topFrame()->findChild<QLineEdit*>("Password")->setText(password);
    key(Qt::Key_Return);
    // The user name is set before the dialog is known to be gone, so both are waited for. The last
    // pump lets the tab settle before it is read.
    ASSERT_TRUE(waitFor([&] { return userModelOf(*ctx).userName() == user; }));
    ASSERT_TRUE(waitFor([&] { return topFrame() == nullptr; }));
    pump(50);
  }

  // As a member it is destroyed after TearDown, so it can still answer the sign-out that TearDown
  // waits for.
  FakeAccountServer server;
};

TEST_F(AccountTabTest, SigningInAndOutFromTheTabTurnsTheButtonAndShowsTheUserBox) {
  ASSERT_NE(openAccount(), nullptr);
  ASSERT_NE(action(), nullptr);
  EXPECT_EQ(action()->text(), tr("Login"));
  EXPECT_EQ(find("UserBox"), nullptr);
  shots("settings-account-signed-out");
  signIn("ana", "pw-ana");
  ASSERT_NE(find("UserBox"), nullptr) << "the tab follows the sign-in without being left";
  // The stored name " Ana B " is shown trimmed, and the handle is added because it differs from
  // the display name.
  EXPECT_EQ(action()->text(), tr("Logout") + " (Ana B (@ana))");
  EXPECT_EQ(find<QLabel>("DisplayName")->text(), "Ana B");
  EXPECT_EQ(find<QLabel>("UserHandle")->text(), "@ana");
  EXPECT_TRUE(find<QLabel>("UserHandle")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(find("Avatar"), nullptr) << "no avatar, no room for one";
  shots("settings-account-signed-in");
  // Out: the confirmation, then the box goes.
  action()->click();
  ASSERT_NE(waitFrame(), nullptr);
  // Return accepts the confirmation; the user name turning empty is the sign that the sign-out
  // went through.
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return userModelOf(*ctx).userName().isEmpty(); }));
  pump(50);
  EXPECT_EQ(action()->text(), tr("Login"));
  EXPECT_EQ(find("UserBox"), nullptr);
}

TEST_F(AccountTabTest, ANameEqualToTheDisplayNameIsShownOnceAndAnAvatarTakesItsSlot) {
  // The picture is scripted before the sign-in, so that it is ready when the tab asks for it.
  server.script("GET", "/avatar.png", Json::array({{{"status", 200},
                                                     {"headers", {{"Content-Type", "image/png"}}},
                                                     {"body_b64", pngBase64()}}}));
  ASSERT_NE(openAccount(), nullptr);
  signIn("bob", "pw-bob");
  // With both names equal to "bob" there is no "(@bob)" part, unlike the label for ana.
  EXPECT_EQ(action()->text(), tr("Logout") + " (bob)");
  EXPECT_EQ(find<QLabel>("DisplayName")->text(), "bob");
  ASSERT_NE(find("Avatar"), nullptr);
  // The path goes to the core as the server gave it, and the core makes the full address from it.
  EXPECT_EQ(calls("main_resolve_avatar_url").back()["avatar"], "/avatar.png");
  ASSERT_TRUE(waitFor([&] {
    // The holder exists before the picture does; a child widget inside it shows that the picture
    // has loaded.
    QWidget* a = find("AvatarHolder");
    return a && a->findChild<QWidget*>() != nullptr;
  })) << "the picture loaded from the account server";
  shots("settings-account-avatar");
}

// ---- About ----

class AboutTabTest : public SettingsTabTest {};

TEST_F(AboutTabTest, ShowsTheFourTextsOnceAllHaveArrivedAndOpensTheWebsite) {
  std::vector<QString> launched;
  // Only the fingerprint answer is held back, so the tab is left with one read outstanding until
  // the release below.
  json s = {{"calls", {{"main_get_fingerprint", {{"value", "ab cd ef"}, {"hold", true}}}}}};
  ASSERT_NE(open(Key::about, s), nullptr);
  // The launcher is replaced by a recorder, so the click on the website row opens no browser.
  ctx->single<UrlLauncher>().open = [&](const QUrl& u) { launched.push_back(u.toString()); };
  ASSERT_TRUE(pumpUntil([] { return count("main_get_fingerprint") == 1; }));
  // The call has been made but not answered; this gives a tab that shows partial results time to
  // do so.
  pump(40);
  EXPECT_EQ(find("about:Version"), nullptr) << "nothing until every read is back";
  standin::control({{"op", "release"}, {"call", "main_get_fingerprint"}});
  ASSERT_TRUE(pumpUntil([&] { return find("about:ID") != nullptr; }));
  // The context is a parameter and not a capture: parameters are copied into the coroutine's
  // frame, while captures stay in the lambda object.
  const std::string id = QCoro::waitFor([](InstanceContext* c) -> QCoro::Task<std::string> {
    auto p = c->bind().mainGetMyId();
    co_return co_await std::move(p);
  }(ctx));
  EXPECT_EQ(find<QLabel>("about:Fingerprint")->text(), tr("Fingerprint") + ": ab cd ef");
  EXPECT_EQ(find<QLabel>("about:ID")->text(), tr("ID") + ": " + QString::fromStdString(id));
  EXPECT_TRUE(find<QLabel>("about:Version")->text().startsWith(tr("Version") + ": "));
  EXPECT_TRUE(find<QLabel>("about:Build Date")->text().startsWith(tr("Build Date") + ": "));
  EXPECT_TRUE(find<QLabel>("about:Version")->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_NE(find("card:About Korvane"), nullptr);
  shots("settings-about");
  QTest::mouseClick(find("Website"), Qt::LeftButton);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], settingsWebsite().toString());
  EXPECT_EQ(settingsWebsite().scheme(), "https");
}

TEST_F(AboutTabTest, AFailedReadLeavesTheTabEmptyAndIsLogged) {
  json s = {{"calls", {{"main_get_build_date", {{"error", {"io", "no build date", nullptr}}}}}}};
  ASSERT_NE(open(Key::about, s), nullptr);
  // The capture begins after the tab was opened, so the rebuild is needed to make the failing read
  // happen again while the log is watched.
  DebugLog::Capture capture(ctx->log());
  current()->rebuild();
  ASSERT_TRUE(pumpUntil([&] { return capture.contains("no build date"); }));
  EXPECT_EQ(find("about:Version"), nullptr);
  EXPECT_EQ(find("Website"), nullptr);
}

}  // namespace
}  // namespace korvane::testing
