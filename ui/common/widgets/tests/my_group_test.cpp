// The accessible-devices pane over the instance's real account state against the fake
// account server: which of its four views shows when, the left list's rows and labels, the
// taps and the search that select and narrow the devices on the right, the "Me" badge, the
// error banner and the search text that outlives the pane.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "account_server_fixture.hpp"
#include "common/tasks.hpp"
#include "common/widgets/my_group.hpp"
#include "common/widgets/peers_view.hpp"
#include "instance_context_fixture.hpp"
#include "main/account_state.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/peer_tab_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

Json devicePeer(const std::string& id, const std::string& login, const std::string& group) {
  return {{"id", id},
          {"info", {{"username", "u" + id}, {"device_name", "host-" + id}, {"os", "linux"}}},
          {"user_name", login},
          {"device_group_name", group}};
}

Json user(const std::string& name, const std::string& display) {
  return {{"name", name}, {"display_name", display}, {"status", 1}};
}

// Two groups, five users (the signed-in ana among them, two shown as "Sam", one with a
// blank display name, one named like a group) and a device of each.
Json accountLists() {
  return {{"device_groups", {{{"name", "ops"}}, {{"name", "Lab"}}}},
          {"users", {user("sam1", "Sam"), user("ana", "Ana"), user("sam2", "Sam"), user("zed", "  "),
                     user("ops", "Ops desk")}},
          {"peers", {devicePeer("101", "sam1", "Lab"), devicePeer("102", "sam2", "ops"), devicePeer("103", "zed", "Lab"),
                     devicePeer("104", "ana", "ops"), devicePeer("105", "ops", "Lab")}}};
}

class MyGroupTest : public ContextTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    installApplicationStyle();
    ctx_ = &boundContext();
    pointCoreAt(ctx_->bind(), server_);
    server_.setState({{"accounts", {{"users", {{"ana", {{"password", "pw"}, {"display_name", "Ana"}}}}},
                                    {"tokens", {{"tok-ana", "ana"}}}}},
                      {"ab", {{"personal_guid", "g-me"}, {"books", {{"g-me", {{"peers", Json::array()}}}}}}},
                      {"groups", accountLists()}});
    tabs_ = std::make_unique<PeerTabModel>(ctx_->platformFFI(), ctx_->log(), ctx_->timers());
    window_ = std::make_unique<QWidget>();
    window_->resize(760, 420);
    applyTheme(window_.get(), dark());
  }
  void TearDown() override {
    window_.reset();
    tabs_.reset();
    setLoginDialogOpener({});
    EXPECT_EQ(server_.violations(), Json::array()) << server_.violations().dump();
    ContextTest::TearDown();
  }
  bool dark() const { return GetParam(); }
  QString shotName(const QString& name) const { return "my-group-" + name + (dark() ? "-dark" : "-light"); }

  // Runs the task to its end, moving the clock for the core's HTTP polls.
  void drive(QCoro::Task<> task) {
    EXPECT_TRUE(driveTask(std::move(task), [&] { clockOf(*ctx_).advance(5); }));
  }
  void signIn() {
    (void)await(ctx_->bind().mainSetLocalOption("access_token", "tok-ana"));
    drive(userModelOf(*ctx_).refreshCurrentUser());
    ASSERT_EQ(userModelOf(*ctx_).userName(), "ana");
  }
  MyGroup* open() {
    auto* pane = static_cast<MyGroup*>(makeMyGroupPane(*ctx_, *tabs_, window_.get()));
    pane->setGeometry(window_->rect());
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    pump();
    return pane;
  }
  GroupModel& groups() { return groupModelOf(*ctx_); }

  static QStringList labels(const MyGroup* pane) {
    QStringList out;
    for (const AccessibleItem& i : pane->shownItems()) out << i.label;
    return out;
  }
  static QStringList highlighted(const MyGroup* pane) {
    QStringList out;
    for (const AccessibleItem& i : pane->shownItems())
      if (i.highlighted) out << i.label;
    return out;
  }
  // The devices the peers view shows once its list has settled.
  QString devices(const MyGroup* pane) {
    pump();
    QStringList out;
    PeerRows& rows = pane->peersView()->rows();
    for (int i = 0; i < rows.rowCount(); ++i) out << rows.at(i).peer->id;
    return out.join(' ');
  }
  QWidget* row(MyGroup* pane, bool isGroup, const QString& name) {
    for (QWidget* w : pane->itemRows())
      if (w->property("isGroup").toBool() == isGroup && w->property("itemName").toString() == name) return w;
    ADD_FAILURE() << "no row " << name.toStdString();
    return nullptr;
  }
  QWidget* banner(MyGroup* pane) { return pane->findChild<QWidget*>("ErrorBanner"); }

  FakeAccountServer server_;
  InstanceContext* ctx_ = nullptr;
  std::unique_ptr<PeerTabModel> tabs_;
  std::unique_ptr<QWidget> window_;
};

TEST_P(MyGroupTest, SignInButtonThenNetworkErrorThenTheLists) {
  int opened = 0;
  setLoginDialogOpener([&](InstanceContext&) { ++opened; });
  MyGroup* pane = open();
  EXPECT_EQ(pane->view(), MyGroup::View::login);
  auto* login = pane->findChild<QPushButton*>("Login");
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  EXPECT_EQ(pane->searchField(), nullptr);
  saveShot(window_.get(), shotName("signed-out"));
  QTest::mouseClick(login, Qt::LeftButton);
  EXPECT_EQ(opened, 1);

  signIn();
  EXPECT_EQ(pane->view(), MyGroup::View::body);
  EXPECT_EQ(pane->findChild<QPushButton*>("Login"), nullptr);

  // A failed refresh of the signed-in user shows the network error alone.
  server_.script("POST", "/api/currentUser", Json::array({{{"json", {{"error", "server on fire"}}}}}));
  drive(userModelOf(*ctx_).refreshCurrentUser());
  ASSERT_FALSE(userModelOf(*ctx_).networkError().isEmpty());
  EXPECT_EQ(pane->view(), MyGroup::View::networkError);
  auto* error = pane->findChild<QWidget*>("NetworkErrorWidget");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_NE(pane->findChild<QPushButton*>("Retry"), nullptr);
  EXPECT_EQ(pane->searchField(), nullptr);
  saveShot(window_.get(), shotName("network-error"));

  drive(userModelOf(*ctx_).refreshCurrentUser());
  EXPECT_EQ(pane->view(), MyGroup::View::body);
  EXPECT_EQ(pane->findChild<QWidget*>("NetworkErrorWidget"), nullptr);
}

TEST_P(MyGroupTest, TheSpinnerShowsOnlyWhileTheFirstPullRunsWithEmptyLists) {
  signIn();
  drive(groups().reset());
  MyGroup* pane = open();
  // Signed in with nothing loaded and nothing loading: the empty lists.
  EXPECT_EQ(pane->view(), MyGroup::View::body);
  EXPECT_TRUE(pane->shownItems().empty());
  EXPECT_NE(pane->peersView(), nullptr);

  // The core answers only when the clock moves, so the pull stays in flight here.
  bool done = false;
  auto first = [&]() -> QCoro::Task<> {
    co_await groups().pull();
    done = true;
  };
  detach(first());
  ASSERT_TRUE(pumpUntil([&] { return groups().loading(); }));
  EXPECT_EQ(pane->view(), MyGroup::View::loading);
  auto* spinner = pane->findChild<QWidget*>("Spinner");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(pane->searchField(), nullptr);
  EXPECT_EQ(pane->peersView(), nullptr);
  saveShot(window_.get(), shotName("loading"));
  EXPECT_TRUE(pumpUntil([&] {
    if (!done) clockOf(*ctx_).advance(5);
    return done;
  }, 20000));
  EXPECT_EQ(pane->view(), MyGroup::View::body);
  EXPECT_EQ(pane->shownItems().size(), 7u);
  EXPECT_EQ(pane->findChild<QWidget*>("Spinner"), nullptr);

  // A later pull with data present keeps the lists; its error shows in the banner only once
  // the pull is over.
  server_.script("GET", "/api/users", Json::array({{{"json", {{"error", "kaputt"}}}}}));
  done = false;
  auto second = [&]() -> QCoro::Task<> {
    co_await groups().pull();
    done = true;
  };
  detach(second());
  ASSERT_TRUE(pumpUntil([&] { return groups().loading(); }));
  int rounds = 0;
  while (!done && rounds++ < 20000) {
    EXPECT_EQ(pane->view(), MyGroup::View::body);
    ASSERT_NE(banner(pane), nullptr);
    EXPECT_EQ(banner(pane)->isVisible(), !groups().loading() && !groups().loadError().isEmpty());
    clockOf(*ctx_).advance(5);
    pump(2);
  }
  ASSERT_TRUE(done);
  pump();
  EXPECT_EQ(pane->shownItems().size(), 7u);
  ASSERT_TRUE(groups().loadError().contains("kaputt"));
  EXPECT_TRUE(banner(pane)->isVisible());
  auto* text = pane->findChild<QLabel*>("ErrorBannerText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().contains("kaputt"));
  saveShot(window_.get(), shotName("error-banner"));
  QTest::mouseClick(pane->findChild<QPushButton*>("ErrorBannerClose"), Qt::LeftButton);
  EXPECT_EQ(groups().loadError(), "");
  EXPECT_FALSE(banner(pane)->isVisible());
}

TEST_P(MyGroupTest, LabelsAndTheMeBadgeFollowTheSearch) {
  signIn();
  MyGroup* pane = open();
  ASSERT_EQ(pane->view(), MyGroup::View::body);
  QLineEdit* field = pane->searchField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), ctx_->translator().translate("Search"));
  struct Case {
    const char* typed;
    QStringList rows;
    const char* devices;
  };
  const Case cases[] = {
      // Groups first by name, then the users with the signed-in one first.
      {"", {"Lab", "ops", "Ana", "Sam (@sam1)", "Sam (@sam2)", "zed", "Ops desk"}, "101 102 103 104 105"},
      // The other Sam is gone: the one left is Sam alone.
      {"sam1", {"Sam"}, "101"},
      {"SAM", {"Sam (@sam1)", "Sam (@sam2)"}, "101 102"},
      // A group and a user by name; the devices of both, and the group's of other users.
      {"Ops", {"ops", "Ops desk"}, "102 104 105"},
      {"desk", {"Ops desk"}, "105"},
      // A blank display name shows the name.
      {"z", {"zed"}, "103"},
      {"nobody", {}, ""},
      {"", {"Lab", "ops", "Ana", "Sam (@sam1)", "Sam (@sam2)", "zed", "Ops desk"}, "101 102 103 104 105"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(groups().searchAccessibleItemNameText(), c.typed);
    EXPECT_EQ(labels(pane), c.rows);
    EXPECT_EQ(static_cast<int>(pane->itemRows().size()), c.rows.size());
    EXPECT_EQ(devices(pane), c.devices);
    if (QString(c.typed) == "Ops") saveShot(window_.get(), shotName("search"));
  }

  // The circle carries the first letter of the shown label, upper-cased.
  auto avatarOf = [&](const QString& name) {
    auto* a = row(pane, false, name)->findChild<QLabel*>("UserAvatar");
    return a ? a->accessibleName() : QString();
  };
  EXPECT_EQ(avatarOf("zed"), "Z");
  EXPECT_EQ(avatarOf("sam2"), "S");
  EXPECT_NE(row(pane, true, "Lab")->findChild<QLabel*>("DeviceGroupIcon"), nullptr);

  // "Me" on the signed-in user's row alone.
  auto badges = pane->findChildren<QLabel*>("MeBadge");
  ASSERT_EQ(badges.size(), 1);
  EXPECT_EQ(badges[0]->parentWidget(), row(pane, false, "ana"));
  EXPECT_EQ(badges[0]->text(), ctx_->translator().translate("Me"));
  EXPECT_TRUE(badges[0]->isVisible());
  for (const AccessibleItem& i : pane->shownItems()) EXPECT_EQ(i.me, i.name == "ana" && !i.isGroup) << i.label.toStdString();
}

TEST_P(MyGroupTest, TapsSelectAndClearAndTypingDropsTheSelection) {
  signIn();
  MyGroup* pane = open();
  ASSERT_EQ(pane->view(), MyGroup::View::body);
  struct Step {
    bool isGroup;
    const char* name;
    bool wantGroup;
    const char* wantSelected;
    QStringList wantHighlighted;
    const char* devices;
  };
  const Step steps[] = {
      {true, "Lab", true, "Lab", {"Lab"}, "101 103 105"},
      // The selected group again: nothing selected.
      {true, "Lab", true, "", {}, "101 102 103 104 105"},
      {false, "sam2", false, "sam2", {"Sam (@sam2)"}, "102"},
      {false, "ops", false, "ops", {"Ops desk"}, "105"},
      // The group of the selected user's name: the names match, so the tap clears.
      {true, "ops", true, "", {}, "101 102 103 104 105"},
      {true, "ops", true, "ops", {"ops"}, "102 104"},
      {false, "ana", false, "ana", {"Ana"}, "104"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.isGroup ? "group " : "user ") + s.name);
    QWidget* r = row(pane, s.isGroup, s.name);
    ASSERT_NE(r, nullptr);
    QTest::mouseClick(r, Qt::LeftButton, {}, r->rect().center());
    pump();
    EXPECT_EQ(groups().isSelectedDeviceGroup(), s.wantGroup);
    EXPECT_EQ(groups().selectedAccessibleItemName(), s.wantSelected);
    EXPECT_EQ(highlighted(pane), s.wantHighlighted);
    EXPECT_EQ(devices(pane), s.devices);
  }
  saveShot(window_.get(), shotName("selected"));

  // Typing drops the selection; the devices follow the search alone.
  QTest::keyClicks(pane->searchField(), "a");
  EXPECT_EQ(groups().selectedAccessibleItemName(), "");
  EXPECT_EQ(groups().searchAccessibleItemNameText(), "a");
  EXPECT_TRUE(highlighted(pane).isEmpty());
  EXPECT_EQ(devices(pane), "101 102 103 104 105");  // "Lab", "Ana", "Sam"
  QTest::mouseClick(row(pane, true, "Lab"), Qt::LeftButton);
  EXPECT_EQ(groups().selectedAccessibleItemName(), "Lab");
  QTest::keyClick(pane->searchField(), Qt::Key_Backspace);
  EXPECT_EQ(groups().selectedAccessibleItemName(), "");
  EXPECT_EQ(groups().searchAccessibleItemNameText(), "");
  EXPECT_EQ(pane->shownItems().size(), 7u);
}

TEST_P(MyGroupTest, TheSearchTextOutlivesThePane) {
  signIn();
  MyGroup* pane = open();
  QTest::keyClicks(pane->searchField(), "sam");
  tapAccessibleItem(groups(), false, "sam1");
  delete pane;
  // The selection and the search stay in the model, the typed text in the shared field model.
  EXPECT_EQ(groups().selectedAccessibleItemName(), "sam1");
  MyGroup* again = open();
  EXPECT_EQ(again->searchField()->text(), "sam");
  EXPECT_EQ(labels(again), (QStringList{"Sam (@sam1)", "Sam (@sam2)"}));
  EXPECT_EQ(highlighted(again), QStringList{"Sam (@sam1)"});
  EXPECT_EQ(devices(again), "101");
  // A local sign-out goes back to the button, and the next sign-in to the lists with the
  // text kept.
  drive(userModelOf(*ctx_).reset(true));
  EXPECT_EQ(again->view(), MyGroup::View::login);
  signIn();
  ASSERT_EQ(again->view(), MyGroup::View::body);
  EXPECT_EQ(again->searchField()->text(), "sam");
}

INSTANTIATE_TEST_SUITE_P(Themes, MyGroupTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

}  // namespace
}  // namespace korvane::testing
