// The tab controller's selection rules, on a real instance bound to the stand-in core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/tab_controller.hpp"
#include "shell_fixture.hpp"

namespace korvane::testing {
namespace {

// Drives a real tab controller through adding, selecting, closing and scrolling, then checks its
// list, its selected index and the callbacks it fires. Tests call make() first, since it starts
// the instance, builds the controller on that context and fills it with tabs. The callbacks append
// text to the shared events list, so both the number and the order of calls can be compared. The
// parameterized suites run one test body over a table of cases, while the scroll geometry and the
// type text are checked as free functions without an instance.
class TabControllerTest : public ShellTest {
 protected:
  void TearDown() override {
    c.reset();  // its timers belong to the instance
    ShellTest::TearDown();
  }
  // A negative selected skips the jump and leaves the selection as the adds made it. The callbacks
  // are attached last, so events holds only what the test itself causes, not the adds and the jump
  // done here.
  DesktopTabController& make(std::vector<std::string> keys, int selected) {
    ctx = &started({});
    c = std::make_unique<DesktopTabController>(*ctx, DesktopTabType::remoteScreen);
    for (auto& k : keys) c->add(tab(k));
    if (selected >= 0) c->jumpTo(selected, false);
    c->onTabSelected = [this](const QString& k) { events.push_back("selected " + k.toStdString()); };
    c->onTabRemoved = [this](int i, const QString& k) {
      events.push_back("removed " + std::to_string(i) + " " + k.toStdString());
    };
    return *c;
  }
  // The label equals the key, so a test that adds the same key under another label can tell which
  // of the two entries was kept.
  static TabInfo tab(const std::string& key) {
    TabInfo t;
    t.key = QString::fromStdString(key);
    t.label = t.key;
    return t;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& t : c->value().tabs) out.push_back(t.key.toStdString());
    return out;
  }
  // Not owned: it points at the instance that started() returned and is null until make() runs.
  InstanceContext* ctx = nullptr;
  std::unique_ptr<DesktopTabController> c;
  std::vector<std::string> events;
};

struct RemoveCase {
  const char* label;
  int selected;
  std::string removed;
  std::vector<std::string> left;
  std::string nowSelected;
};

class TabRemoval : public TabControllerTest, public ::testing::WithParamInterface<RemoveCase> {};

// Worked through the table: closing D with C selected moves the index from 2 to 1, which is B.
// Closing A also gives 1, but the list has shifted, so C stays selected. Closing the selected C
// goes to index 0, and with A selected the index stays 0.
TEST_P(TabRemoval, ChoosesTheNewSelectionByTheTable) {
  const RemoveCase& p = GetParam();
  make({"A", "B", "C", "D"}, p.selected);
  c->closeBy(QString::fromStdString(p.removed));
  EXPECT_EQ(keys(), p.left);
  // An assertion that stops the test, because the next line indexes the list with this value and a
  // selection can lie beyond the tabs.
  ASSERT_LT(c->value().selected, c->length());
  EXPECT_EQ(c->value().tabs[static_cast<std::size_t>(c->value().selected)].key.toStdString(), p.nowSelected);
  // The selection callback runs before the removal callback.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "selected " + p.nowSelected);
  EXPECT_EQ(events[1].rfind("removed ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TabRemoval,
    ::testing::Values(RemoveCase{"C_selected_close_D", 2, "D", {"A", "B", "C"}, "B"},
                      RemoveCase{"C_selected_close_A", 2, "A", {"B", "C", "D"}, "C"},
                      RemoveCase{"C_selected_close_C", 2, "C", {"A", "B", "D"}, "A"},
                      RemoveCase{"B_selected_close_C", 1, "C", {"A", "B", "D"}, "A"},
                      RemoveCase{"D_selected_close_D", 3, "D", {"A", "B", "C"}, "C"},
                      RemoveCase{"A_selected_close_B", 0, "B", {"A", "C", "D"}, "A"}),
    [](const auto& i) { return std::string(i.param.label); });

// The selected index stays 0 although no tab is left, so an index of 0 alone does not prove that a
// tab exists.
TEST_F(TabControllerTest, RemovingTheOnlyTabCallsOnlyTheRemovalCallback) {
  make({"A"}, 0);
  c->remove(0);
  EXPECT_EQ(c->length(), 0);
  EXPECT_EQ(c->value().selected, 0);
  EXPECT_EQ(events, std::vector<std::string>{"removed 0 A"});
}

struct JumpCase {
  const char* label;
  int index;
  bool result;
  int selected;
};

class TabJumps : public TabControllerTest, public ::testing::WithParamInterface<JumpCase> {};

// A negative index is refused and the selection stays at 1. Index 7 of three tabs is accepted and
// stored, yet no callback runs, so code that reads the selection must compare it with the length
// first.
TEST_P(TabJumps, RecordTheIndexAndCallBackOnlyForATab) {
  make({"A", "B", "C"}, 1);
  EXPECT_EQ(c->jumpTo(GetParam().index), GetParam().result);
  EXPECT_EQ(c->value().selected, GetParam().selected);
  if (GetParam().index >= 0 && GetParam().index < 3)
    EXPECT_EQ(events.size(), 1u);
  else
    EXPECT_TRUE(events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TabJumps,
                         ::testing::Values(JumpCase{"negative", -1, false, 1}, JumpCase{"beyond", 7, true, 7},
                                           JumpCase{"first", 0, true, 0}, JumpCase{"last", 2, true, 2}),
                         [](const auto& i) { return std::string(i.param.label); });

struct BuildCase {
  const char* label;
  const char* call;  // the build flag that is on, or ""
  bool callsBack;
};

class ExistingKey : public TabControllerTest, public ::testing::WithParamInterface<BuildCase> {};

// Adding a key that is already present keeps the stored entry, label included, and only moves the
// selection, here from 2 to 0.
TEST_P(ExistingKey, SelectsTheTabAndCallsBackOnlyOnOneSidedBuilds) {
  make({"A", "B", "C"}, 2);
  // Tests the first character, so the empty string of the full build sets no scenario.
  if (*GetParam().call) standin::scenario({{"calls", {{GetParam().call, {{"value", true}}}}}});
  TabInfo again = tab("A");
  again.label = "other";
  c->add(again);
  // The parentheses around the vector keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(keys(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(c->value().tabs[0].label, "A");
  EXPECT_EQ(c->value().selected, 0);
  EXPECT_EQ(events.size(), GetParam().callsBack ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingKey,
                         ::testing::Values(BuildCase{"full", "", false}, BuildCase{"incoming", "is_incoming_only", true},
                                           BuildCase{"outgoing", "is_outgoing_only", true}),
                         [](const auto& i) { return std::string(i.param.label); });

// The selection still reads 2 with no tabs left, and listeners hear of the change once, not once
// per tab.
TEST_F(TabControllerTest, ClearKeepsTheSelectionAndCallsNothing) {
  make({"A", "B", "C"}, 2);
  int notified = 0;
  QObject guard;
  c->state.listen(&guard, [&] { ++notified; });
  c->clear();
  EXPECT_EQ(c->length(), 0);
  EXPECT_EQ(c->value().selected, 2);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(TabControllerTest, CloseByWithoutKeyOnANonTabSelectionAndUnknownKeysDoNothing) {
  make({"A", "B"}, -1);
  c->jumpTo(5, false);
  // Without a key the selected tab is meant; index 5 names none of the two, so nothing closes.
  c->closeBy();
  c->closeBy(QString("Z"));
  // Index 2 is one past the last tab.
  c->remove(2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"A", "B"}));
  // Checked before the closing below, which really removes B.
  EXPECT_TRUE(events.empty());
  c->jumpTo(1, false);
  c->closeBy();
  EXPECT_EQ(keys(), std::vector<std::string>{"A"});
}

TEST_F(TabControllerTest, JumpToByKeyAndDisplayNeedsTheShownDisplay) {
  make({}, -1);
  for (auto [key, display] : {std::pair{"p", 0}, std::pair{"p", 1}, std::pair{"q", 1}}) {
    TabInfo t = tab(std::string(key) + std::to_string(display));
    t.key = key;
    // The display is captured by value because the loop variable is gone by the time the
    // controller asks. An empty answer for camera pages makes the camera lookup below fail.
    t.sessionDisplay = [display](bool isCamera) -> std::optional<int> {
      if (isCamera) return std::nullopt;
      return display;
    };
    // Duplicate keys cannot be added; build the list as a window with two tabs of one
    // peer would (a second monitor of one peer), through the state.
    c->mutableValue().tabs.push_back(t);
  }
  EXPECT_TRUE(c->jumpToByKeyAndDisplay("p", 1));
  EXPECT_EQ(c->value().selected, 1);
  // The key q exists but shows display 1, so key and display must both match. A failed lookup
  // leaves the selection at 1.
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("q", 0));
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("p", 1, true));  // camera pages only
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("z", 0));
  EXPECT_EQ(c->value().selected, 1);
}

TEST_F(TabControllerTest, TheHundredMillisecondStepShowsThePageAndScrollsTheTabIntoView) {
  make({"A", "B", "C", "D"}, -1);
  // Runs out the pending steps before the hooks below are attached, so pages and targets record
  // only the jump to 3.
  clockOf(*ctx).advance(100);  // the steps of the adds
  std::vector<int> pages;
  std::vector<double> targets;
  auto& st = c->mutableValue();
  st.pageController.jumpToPage = [&](int p) { pages.push_back(p); };
  st.scrollController.offset = [] { return 0.0; };
  st.scrollController.viewportExtent = [] { return 200.0; };
  st.scrollController.maxScrollExtent = [] { return 200.0; };
  st.scrollController.animateTo = [&](double t, int ms) {
    targets.push_back(t);
    EXPECT_EQ(ms, 300);
  };
  c->jumpTo(3);
  clockOf(*ctx).advance(99);
  EXPECT_TRUE(pages.empty());
  clockOf(*ctx).advance(1);
  EXPECT_EQ(pages, std::vector<int>{3});
  // w = (200 + 200) / 4 = 100; end = 4 * 100 - 200 = 200.
  EXPECT_EQ(targets, std::vector<double>{200.0});
}

struct ScrollCase {
  int index, count;
  double offset, viewport, maxExtent;
  // Empty when the strip need not move.
  std::optional<double> target;
};

class ScrollTargets : public ::testing::TestWithParam<ScrollCase> {};

// Each tab is taken as (viewport + maxExtent) / count wide. With 400 / 4 = 100 and offset 150, tab
// 0 starts left of the view, so the target is its start, 0. At offset 50 the view spans 50 to 250
// and tab 1, from 100 to 200, already fits. Index 4 of 4 is no tab and gives no target.
TEST_P(ScrollTargets, FollowTheStripGeometry) {
  const auto& p = GetParam();
  EXPECT_EQ(tabScrollTarget(p.index, p.count, p.offset, p.viewport, p.maxExtent), p.target);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrollTargets,
                         ::testing::Values(ScrollCase{0, 4, 0, 200, 200, std::nullopt},
                                           ScrollCase{3, 4, 0, 200, 200, 200.0},
                                           ScrollCase{0, 4, 150, 200, 200, 0.0},
                                           ScrollCase{1, 4, 50, 200, 200, std::nullopt},
                                           ScrollCase{4, 4, 0, 200, 200, std::nullopt},
                                           ScrollCase{2, 3, 0, 300, 0, std::nullopt}));

TEST(DesktopTabTypeText, IsTheMemberName) {
  EXPECT_EQ(desktopTabTypeText(DesktopTabType::remoteScreen), "DesktopTabType.remoteScreen");
  EXPECT_EQ(desktopTabTypeText(DesktopTabType::install), "DesktopTabType.install");
}

}  // namespace
}  // namespace korvane::testing
