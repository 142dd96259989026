// The peer tabs' state against the stand-in core's stored UI options: what a stored
// visibility, order and index of every shape gives, hiding, reordering and the
// multi-selection of peers with Shift ranges.
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "models/peer_tab_model.hpp"

namespace korvane::testing {
namespace {

using Order = std::array<int, kPeerTabCount>;
using Flags = std::array<bool, kPeerTabCount>;

// The model reads the stored options when it is made, so a test writes them first and then calls
// model().
class PeerTabModelTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
  }
  void storeOption(const char* key, const std::string& value) {
    await(ctx_->bind().setLocalVantileOption(key, value));
  }
  std::string stored(const char* key) { return ctx_->bind().getLocalVantileOption(key); }
  // The translator puts "T:" in front of its input, which lets a test see whether a text went
  // through translation.
  std::unique_ptr<PeerTabModel> model() {
    return std::make_unique<PeerTabModel>(ctx_->platformFFI(), ctx_->log(), ctx_->timers(),
                                          [](const QString& s) { return "T:" + s; });
  }
  // Waits for the model's detached store to reach the core.
  bool storedBecomes(const char* key, const std::string& value) {
    // The store runs on its own after the model's call returns, so reading the option once,
    // straight away, could still give the old value.
    return pumpUntil([&] { return stored(key) == value; });
  }
  // Counts notifications from the moment of the call; changes made before it are not included. The
  // counter must live as long as the model can notify.
  static int counter(PeerTabModel& m, int* n) {
    QObject::connect(&m, &Notifier::changed, [n] { ++*n; });
    return 0;
  }

  InstanceContext* ctx_ = nullptr;
};

// Each option falls back on its own, so a bad order does not disturb the flags or the index. An
// order must name each of the five tabs once. In the flags a text in place of a boolean counts as
// visible. The current tab must be shown: with tab 0 hidden and the order reversed, index 7 gives
// tab 4, the first one left.
TEST_F(PeerTabModelTest, StoredOptionsOfEveryShape) {
  struct Case {
    const char* label;
    std::string visible, order, index;
    Flags wantVisible;
    Order wantOrder;
    int wantTab;
    // Null is a check too: the model must then print no line about a failed read.
    const char* debugLine;  // a line that must be printed, or null
  };
  const Flags all{true, true, true, true, true};
  const Order def{0, 1, 2, 3, 4};
  const Case cases[] = {
      {"nothing stored", "", "", "", all, def, 0, nullptr},
      {"reversed order taken", "", "[4,3,2,1,0]", "", all, {4, 3, 2, 1, 0}, 0, nullptr},
      {"a repeated tab", "", "[0,1,2,3,3]", "", all, def, 0, nullptr},
      {"four tabs", "", "[0,1,2,3]", "", all, def, 0, nullptr},
      {"a text among the tabs", "", "[0,1,2,3,\"x\"]", "", all, def, 0, "failed to get peer tab order list: "},
      {"order not JSON", "", "[0,1", "", all, def, 0, "failed to get peer tab order list: "},
      {"order an object", "", "{\"a\":1}", "", all, def, 0, "failed to get peer tab order list: "},
      {"order of fractions", "", "[0.5,1,2,3,4]", "", all, def, 0, nullptr},
      {"four flags", "[false,true,true,true]", "", "", all, def, 0, nullptr},
      {"a text among the flags", "[false,\"x\",true,true,true]", "", "", {false, true, true, true, true}, def, 1,
       nullptr},
      {"flags not JSON", "nope", "", "", all, def, 0, "failed to get peer tab visible list:"},
      {"flags a number", "5", "", "", all, def, 0, "failed to get peer tab visible list:"},
      {"index in range", "", "", "3", all, def, 3, nullptr},
      {"index too large", "", "", "7", all, def, 0, nullptr},
      {"index negative", "", "", "-1", all, def, 0, nullptr},
      {"index letters", "", "", "ab", all, def, 0, nullptr},
      {"index 7 with recent hidden and reversed order", "[false,true,true,true,true]", "[4,3,2,1,0]", "7",
       {false, true, true, true, true}, {4, 3, 2, 1, 0}, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written even when empty, so that a value from the previous case cannot remain.
    storeOption(kPeerTabVisibleOption, c.visible);
    storeOption(kPeerTabOrderOption, c.order);
    storeOption(kPeerTabIndexOption, c.index);
    // Has to be open before the model is made, since the lines come from its reading of the
    // options.
    DebugLog::Capture capture(ctx_->log());
    auto m = model();
    EXPECT_EQ(m->tabVisible(), c.wantVisible);
    EXPECT_EQ(m->tabOrder(), c.wantOrder);
    EXPECT_EQ(m->currentTab(), c.wantTab);
    if (c.debugLine)
      EXPECT_TRUE(capture.contains(c.debugLine));
    else
      EXPECT_FALSE(capture.contains("failed to get peer tab"));
  }
}

// A disabled tab cannot be current: the stored index 2 gives way to tab 0. An index beyond the
// tabs gets its number as the tooltip, without translation.
TEST_F(PeerTabModelTest, TabsTheDiscoveryOptionDisables) {
  await(ctx_->bind().mainSetLocalOption("disable-discovery-panel", "Y"));
  storeOption(kPeerTabIndexOption, "2");
  auto m = model();
  EXPECT_FALSE(m->tabEnabled()[2]);
  EXPECT_EQ(m->visibleEnabledOrderedIndexs(), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(m->currentTab(), 0);
  EXPECT_EQ(m->tabTooltip(1), "T:Favorites");
  EXPECT_EQ(m->tabTooltip(7), "7");
}

TEST_F(PeerTabModelTest, Reorder) {
  struct Case {
    const char* label;
    bool discoveryOff;
    std::string storedOrder;
    std::vector<int> hide;
    // Positions count only the tabs on show, and the target is the gap before which the tab lands,
    // counted before it is taken out. With tabs 0, 1 and 2 on show, moving 0 to 3 puts it behind
    // 2. With discovery off, [0,2,1,3,4] shows 0, 1, 3, 4; moving position 1 to 0 takes tab 1 in
    // front of 0 and gives [1,0,2,3,4].
    int from, to;
    Order want;
    bool notifies;
  };
  const Case cases[] = {
      {"first after the third", false, "", {3, 4}, 0, 3, {1, 2, 0, 3, 4}, true},
      {"third in front", false, "", {3, 4}, 2, 0, {2, 0, 1, 3, 4}, true},
      {"old position outside", false, "", {3, 4}, 5, 0, {0, 1, 2, 3, 4}, false},
      {"new position outside", false, "", {3, 4}, 0, 9, {0, 1, 2, 3, 4}, false},
      {"onto its own place", false, "", {}, 1, 1, {0, 1, 2, 3, 4}, true},
      {"discovery off: favourites before recent", true, "[0,2,1,3,4]", {}, 1, 0, {1, 0, 2, 3, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    await(ctx_->bind().mainSetLocalOption("disable-discovery-panel", c.discoveryOff ? "Y" : ""));
    storeOption(kPeerTabVisibleOption, "");
    storeOption(kPeerTabOrderOption, c.storedOrder);
    auto m = model();
    // Done before the counter is connected, because hiding a tab also notifies.
    for (int t : c.hide) m->setTabVisible(t, false);
    int n = 0;
    counter(*m, &n);
    m->reorder(c.from, c.to);
    EXPECT_EQ(m->tabOrder(), c.want);
    // A position outside the bar changes nothing and tells nobody, but dropping a tab on its own
    // place still notifies once.
    EXPECT_EQ(n, c.notifies ? 1 : 0);
    if (c.notifies) {
      // Builds the stored form, JSON without spaces, such as "[1,2,0,3,4]".
      std::string text = "[";
      for (int i = 0; i < kPeerTabCount; ++i) text += (i ? "," : "") + std::to_string(c.want[i]);
      EXPECT_TRUE(storedBecomes(kPeerTabOrderOption, text + "]"));
    }
  }
}

TEST_F(PeerTabModelTest, HidingAndShowingTabs) {
  auto m = model();
  int n = 0;
  counter(*m, &n);
  m->setTabVisible(0, false);
  // Hiding the current tab moves the choice to the first tab still shown.
  EXPECT_EQ(m->currentTab(), 1);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(storedBecomes(kPeerTabVisibleOption, "[false,true,true,true,true]"));
  m->setTabVisible(0, false);  // already hidden
  m->setTabVisible(9, true);   // no such tab
  EXPECT_EQ(n, 1);
  for (int t : {2, 3, 4}) m->setTabVisible(t, false);
  m->setTabVisible(1, false);  // the last one: the bar is empty, the tab stays
  EXPECT_EQ(m->currentTab(), 1);
  EXPECT_TRUE(m->visibleEnabledOrderedIndexs().empty());
  m->setTabVisible(3, true);  // the only one again
  EXPECT_EQ(m->currentTab(), 3);
  m->setCurrentTab(3);
  // One for the first hide, three for the loop, one for hiding the last tab and one for showing
  // tab 3. Choosing tab 3 adds none, as it was already current.
  EXPECT_EQ(n, 6);
  EXPECT_TRUE(storedBecomes(kPeerTabVisibleOption, "[false,false,false,true,false]"));
}

// Makes new records on each call, so two lists can have equal ids without sharing a record.
std::vector<PeerPtr> peersNamed(int count) {
  std::vector<PeerPtr> out;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<Peer>();
    p->id = QString("p%1").arg(i);
    out.push_back(p);
  }
  return out;
}

// Follows the order in which peers were selected, not their order in the list.
QString selected(const PeerTabModel& m) {
  QStringList ids;
  for (auto& p : m.selectedPeers()) ids << p->id;
  return ids.join(' ');
}

TEST_F(PeerTabModelTest, SelectionWithShiftRanges) {
  auto m = model();
  auto peers = peersNamed(8);
  int n = 0;
  counter(*m, &n);
  m->setCurrentTabCachedPeers(peers);
  EXPECT_TRUE(m->currentTabCachedPeers().empty());  // on a zero-delay timer
  // Runs the zero-delay timer, which is already due without moving the clock.
  clockOf(*ctx_).runDue();
  EXPECT_EQ(m->currentTabCachedPeers().size(), 8u);
  EXPECT_EQ(n, 1);
  m->setCurrentTabCachedPeers(peersNamed(3));  // emptiness unchanged: no notification
  clockOf(*ctx_).runDue();
  EXPECT_EQ(n, 1);
  // Puts back the eight records that the steps below click on.
  m->setCurrentTabCachedPeers(peers);
  clockOf(*ctx_).runDue();

  // Outside multi-selection neither a click nor the Shift state selects anything or notifies.
  m->select(peers[2]);  // outside multi-selection
  m->setShiftDown(true);
  EXPECT_TRUE(m->shiftDown());
  EXPECT_EQ(n, 1);
  m->setShiftDown(false);
  EXPECT_EQ(selected(*m), "");

  struct Step {
    const char* label;
    bool shift;
    int peer;
    const char* want;
  };
  // A Shift-click covers the range from the last clicked peer to this one, and the clicked peer's
  // own state decides the direction: unselected adds the range, selected removes it. From "p2 p3
  // p4" with 5 clicked last, clicking 3 removes 3 to 5 and leaves p2. Clicking 0 then runs from 3
  // and adds p0, p1 and p3 behind p2.
  const Step steps[] = {
      {"Shift before any plain click toggles one", true, 3, "p3"},
      {"plain click toggles off", false, 3, ""},
      {"plain click on 2", false, 2, "p2"},
      {"Shift-click on 5 selects 2..5", true, 5, "p2 p3 p4 p5"},
      {"Shift-click on the selected anchor deselects it", true, 5, "p2 p3 p4"},
      {"Shift-click on selected 3 (anchor 5) deselects 3..5", true, 3, "p2"},
      {"Shift-click on 0 (anchor 3) selects 0..3", true, 0, "p2 p0 p1 p3"},
  };
  m->setMultiSelectionMode(true);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    m->setShiftDown(s.shift);
    // A click gives exactly one notification, however many peers its range changes.
    const int before = n;
    m->select(peers[static_cast<std::size_t>(s.peer)]);
    EXPECT_EQ(selected(*m), s.want);
    EXPECT_EQ(m->lastSelectedId(), peers[static_cast<std::size_t>(s.peer)]->id);
    EXPECT_EQ(n, before + 1);
  }
  EXPECT_TRUE(m->isPeerSelected("p1"));
  EXPECT_FALSE(m->isPeerSelected("p7"));
  // The selection holds the very records of the list.
  EXPECT_EQ(m->selectedPeers()[0].get(), peers[2].get());
  m->selectAll();
  EXPECT_EQ(m->selectedPeers().size(), 8u);
  // Leaving the mode clears the last clicked peer as well, so a later Shift-click has no old place
  // to start a range from.
  m->setMultiSelectionMode(false);
  EXPECT_EQ(selected(*m), "");
  EXPECT_EQ(m->lastSelectedId(), "");
}

// Whole numbers choose the type: 0 is grid, 1 is tile, and others such as 9 or -3 give list. Text
// that is not a whole number keeps the current type; "1.5" stays grid, where cutting it to 1 would
// have given tile.
TEST(PeerCardUiType, StoredForms) {
  struct Case {
    const char* stored;
    PeerUiType current, want;
  };
  const Case cases[] = {
      {"", PeerUiType::tile, PeerUiType::tile},    {"0", PeerUiType::list, PeerUiType::grid},
      {"1", PeerUiType::grid, PeerUiType::tile},   {"2", PeerUiType::grid, PeerUiType::list},
      {"9", PeerUiType::grid, PeerUiType::list},   {"-3", PeerUiType::grid, PeerUiType::list},
      {"list", PeerUiType::tile, PeerUiType::tile}, {"1.5", PeerUiType::grid, PeerUiType::grid},
      {"[1]", PeerUiType::tile, PeerUiType::tile},
  };
  for (const Case& c : cases) EXPECT_EQ(peerUiTypeFromOption(c.stored, c.current), c.want) << c.stored;
}

}  // namespace
}  // namespace korvane::testing
