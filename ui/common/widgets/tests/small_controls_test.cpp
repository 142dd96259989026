// The turning refresh buttons and the column divider, on a virtual clock.
#include <QCoreApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "common/widgets/animated_rotation_widget.hpp"
#include "desktop/widgets/dragable_divider.hpp"

namespace korvane::testing {
namespace {

// `button` is the button that changed and `buttons` those held after the event, so a move leaves
// `button` at NoButton. The global position is derived from the local one to keep the two
// consistent, and sendEvent delivers before returning, so a test can check the result on the next
// line.
void mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons,
           Qt::MouseButton button = Qt::NoButton) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

void click(QWidget* w) {
  mouse(w, QEvent::MouseButtonPress, QPointF(2, 2), Qt::LeftButton, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, QPointF(2, 2), Qt::NoButton, Qt::LeftButton);
}

class TurningTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }
  // The tests hand the clock and `refreshing` to local widgets, which are destroyed before these
  // members are.
  VirtualTimerService clock;
  Rx<bool> refreshing{false};
  int pressed = 0;
};

TEST_F(TurningTest, RefreshWidgetSpinsWhileTheRefreshRunsAndFinishesItsTurn) {
  RefreshWidget w(clock, refreshing, QIcon(), [&] { ++pressed; });
  w.resize(w.sizeHint());
  refreshing.set(true);
  EXPECT_EQ(w.turns(), 1);
  // A turn takes 200 ms. The first runs from 0 to 200 and the second from 200 to 400; the refresh
  // ends at 300, so the check at 400 finds no reason for a third.
  clock.advance(200);
  EXPECT_EQ(w.turns(), 2);  // still refreshing: one more turn
  clock.advance(100);
  refreshing.set(false);  // ends during a turn
  EXPECT_EQ(w.turns(), 2);
  clock.advance(100);
  EXPECT_EQ(w.turns(), 2);  // that turn finished, no further one
  clock.advance(1000);
  EXPECT_EQ(w.turns(), 2);
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(clock.activeCount(), 0u);
}

TEST_F(TurningTest, PressingRefreshWidgetAddsATurnAlsoWhileSpinning) {
  RefreshWidget w(clock, refreshing, QIcon(), [&] { ++pressed; });
  w.resize(w.sizeHint());
  click(&w);
  EXPECT_EQ(w.turns(), 1);
  EXPECT_EQ(pressed, 1);
  clock.advance(200);
  EXPECT_EQ(w.turns(), 1);  // not refreshing: one turn only
  refreshing.set(true);
  clock.advance(50);
  click(&w);
  // One turn from the first click, one from the refresh starting at rest, and one from the click
  // 50 ms into it.
  EXPECT_EQ(w.turns(), 3);
  EXPECT_EQ(pressed, 2);
  refreshing.set(false);
  clock.advance(1000);
  EXPECT_EQ(w.turns(), 3);
}

TEST_F(TurningTest, ARotationMidWayStartsFromWhereTheIconStands) {
  std::vector<int> frames;
  TurnAnimation a(clock, [&] { frames.push_back(1); }, nullptr);
  a.setTurns(1);
  clock.advance(100);
  EXPECT_DOUBLE_EQ(a.current(), 0.5);
  a.setTurns(2);
  EXPECT_DOUBLE_EQ(a.current(), 0.5);
  clock.advance(100);
  // The new target restarts the 200 ms from 0.5: halfway to 2 is 0.5 + 1.5 / 2 = 1.25.
  EXPECT_DOUBLE_EQ(a.current(), 1.25);
  clock.advance(100);
  EXPECT_DOUBLE_EQ(a.current(), 2);
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(frames.empty());
}

TEST_F(TurningTest, AnimatedRotationTurnsOncePerPressAndReportsHover) {
  std::vector<bool> hovers;
  AnimatedRotationWidget w(clock, QIcon(), "Refresh Password", [&] { ++pressed; },
                           [&](bool on) { hovers.push_back(on); });
  w.resize(20, 20);
  click(&w);
  EXPECT_EQ(w.turns(), 1);
  clock.advance(1000);
  EXPECT_EQ(w.turns(), 1);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(w.toolTip(), "Refresh Password");
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(&w, &enter);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&w, &leave);
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(DividerTest, ReportsHorizontalMovesWhileAButtonIsHeld) {
  app();
  std::vector<double> moves;
  DraggableDivider d([&](double dx) { moves.push_back(dx); }, QMargins(4, 0, 4, 0));
  d.resize(d.sizeHint().width(), 40);
  // Margins of 4 on both sides leave a line one pixel wide, at x = 4.
  EXPECT_EQ(d.width(), 9);
  EXPECT_EQ(d.cursor().shape(), Qt::SizeHorCursor);
  mouse(&d, QEvent::MouseButtonPress, QPointF(4, 10), Qt::LeftButton, Qt::LeftButton);
  mouse(&d, QEvent::MouseMove, QPointF(9, 12), Qt::LeftButton);
  mouse(&d, QEvent::MouseMove, QPointF(6, 12), Qt::LeftButton);
  mouse(&d, QEvent::MouseMove, QPointF(20, 12), Qt::NoButton);
  // Each value is the distance from the previous position, not from the press: 9 - 4 = 5, then 6 -
  // 9 = -3. The last move has no button held and adds nothing.
  EXPECT_EQ(moves, (std::vector<double>{5, -3}));
  QImage img(d.size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background, so the alpha values read below come from
  // the divider's own painting.
  d.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  QColor line = img.pixelColor(4, 20);
  EXPECT_EQ(line.alpha(), 0xC8);
  EXPECT_NEAR(line.red(), 0xB1, 1);
  EXPECT_NEAR(line.blue(), 0xAF, 1);
  EXPECT_EQ(img.pixelColor(3, 20).alpha(), 0);
}

}  // namespace
}  // namespace korvane::testing
