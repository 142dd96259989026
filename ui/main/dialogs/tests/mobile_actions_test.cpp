// The mobile action buttons: shown unless "showMobileActions" is "N", scaled from the
// canvas, placed and kept inside the window, and removed with the option stored.
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "instance_context_fixture.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/overlay_layer.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class MobileActionsTest : public ContextTest {};

// The flag is a UI-only option of the user: stored and read through the UI-local pair, never
// the local options of the core.
TEST_F(MobileActionsTest, VisibleUnlessTheStoredTextIsExactlyN) {
  auto& ctx = boundContext();
  // An "N" among the core's local options is not the UI's.
  QCoro::waitFor(ctx.bind().mainSetLocalOption(kShowMobileActionsKey, "N"));
  struct Case {
    std::optional<const char*> stored;
    bool visible;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"Y", true}, Case{"N", false}, Case{"n", true},
                        Case{"", true}, Case{" N", true}}) {
    SCOPED_TRACE(c.stored.value_or("(unset)"));
    if (c.stored) QCoro::waitFor(ctx.bind().setLocalVantileOption(kShowMobileActionsKey, *c.stored));
    MobileActionsOverlay m(ctx);
    m.visible.set(!c.visible);
    m.loadMobileActionsOverlayVisible();
    EXPECT_EQ(m.visible(), c.visible);
  }
  MobileActionsOverlay m(ctx);
  QCoro::waitFor(m.setMobileActionsOverlayVisible(false));
  EXPECT_EQ(ctx.bind().getLocalVantileOption(kShowMobileActionsKey), "N");
  QCoro::waitFor(m.setMobileActionsOverlayVisible(true));
  EXPECT_EQ(ctx.bind().getLocalVantileOption(kShowMobileActionsKey), "Y");
  QCoro::waitFor(m.setMobileActionsOverlayVisible(false, false));  // not stored
  EXPECT_FALSE(m.visible());
  EXPECT_EQ(ctx.bind().getLocalVantileOption(kShowMobileActionsKey), "Y");
  EXPECT_EQ(ctx.bind().mainGetLocalOption(kShowMobileActionsKey), "N");
}

// The page and its flag go while the choice is being stored: the choice is kept, and its
// answer finds nothing of theirs to change.
TEST_F(MobileActionsTest, AFlagGoneWhileItsChoiceIsStoredIsLeftAlone) {
  auto& ctx = boundContext();
  auto m = std::make_unique<MobileActionsOverlay>(ctx);
  auto storing = m->setMobileActionsOverlayVisible(false);
  m.reset();
  QCoro::waitFor(storing);
  EXPECT_EQ(ctx.bind().getLocalVantileOption(kShowMobileActionsKey), "N");
}

TEST(MobileActionsGeometry, ScaleAndPlace) {
  struct ScaleCase {
    double canvas, scale;
  };
  for (ScaleCase c : {ScaleCase{0.3, 0.85}, ScaleCase{0.5, 1}, ScaleCase{1, 2}, ScaleCase{0, 0.85},
                      ScaleCase{-1, 0.85}, ScaleCase{std::nan(""), 0.85}, ScaleCase{INFINITY, 0.85}}) {
    SCOPED_TRACE(c.canvas);
    EXPECT_DOUBLE_EQ(mobileActionsScale(c.canvas), c.scale);
  }
  struct PlaceCase {
    std::optional<QPointF> position;
    QPointF want;
  };
  const QSizeF window(800, 600);
  for (const PlaceCase& c : {PlaceCase{std::nullopt, {300, 475}}, PlaceCase{QPointF(10, 20), {10, 20}},
                             PlaceCase{QPointF(-5, 900), {0, 555}}, PlaceCase{QPointF(700, -1), {600, 0}}}) {
    EXPECT_EQ(mobileActionsPosition(c.position, window, 1), c.want);
  }
}

TEST_F(MobileActionsTest, TheEntryShowsScaledButtonsBoundToTheSession) {
  auto& ctx = boundContext();
  QWidget host;
  host.resize(800, 600);
  host.show();
  auto* layer = OverlayLayer::install(&host);
  std::vector<std::string> pressed;
  MobileActionsOverlay overlay(ctx);
  MobileActions actions{[&] { pressed.push_back("back"); }, [&] { pressed.push_back("home"); },
                        [&] { pressed.push_back("apps"); },
                        [&] { detach(overlay.hideMobileActionsOverlay()); }};
  std::optional<QPointF> position;
  overlay.entry = makeMobileActionsOverlayEntry(*layer, actions, 0.3, position);
  ASSERT_TRUE(overlay.entry);
  QWidget* box = overlay.entry->view();
  EXPECT_EQ(box->size(), QSize(170, 38));  // drawn at 0.85, not 0.6
  ASSERT_TRUE(position);
  EXPECT_DOUBLE_EQ(position->x(), (800 - 170) / 2.0);
  EXPECT_DOUBLE_EQ(position->y(), 600 - 125 * 0.85);
  pump();
  saveShot(&host, "mobile-actions");
  for (const char* name : {"back", "home", "apps"}) {
    auto* b = box->findChild<QToolButton*>(name);
    ASSERT_TRUE(b) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  EXPECT_EQ(pressed, (std::vector<std::string>{"back", "home", "apps"}));
  QTest::mouseClick(box->findChild<QToolButton*>("hide"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !overlay.visible(); }));
  EXPECT_FALSE(overlay.entry);
  EXPECT_EQ(ctx.bind().getLocalVantileOption(kShowMobileActionsKey), "N");
  // Without an entry nothing happens.
  overlay.visible.set(true);
  QCoro::waitFor(overlay.hideMobileActionsOverlay());
  EXPECT_TRUE(overlay.visible());
  // A later entry keeps the shared position, moved inside a smaller window.
  host.resize(300, 200);
  position = QPointF(250, 190);
  overlay.entry = makeMobileActionsOverlayEntry(*layer, actions, 0.5, position);
  EXPECT_EQ(*position, QPointF(100, 155));
}

// The buttons sit on a dark, translucent box with rounded corners, so they stay readable
// over any picture.
TEST_F(MobileActionsTest, TheButtonsSitOnADarkRoundedBox) {
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette white = host.palette();
  white.setColor(QPalette::Window, Qt::white);
  host.setPalette(white);
  host.resize(400, 300);
  host.show();
  auto* layer = OverlayLayer::install(&host);
  std::optional<QPointF> position = QPointF(20, 30);
  OverlayEntry* entry = makeMobileActionsOverlayEntry(*layer, MobileActions{}, 0.5, position);
  ASSERT_NE(entry, nullptr);
  pump();
  const QRect box(entry->view()->mapTo(&host, QPoint(0, 0)), entry->view()->size());
  ASSERT_EQ(box.size(), QSize(200, 45));
  const QImage shot = host.grab().toImage();
  saveShot(&host, "mobile-actions-box");
  // Black at 160 of 255 over white, along the top edge between the glyphs.
  for (int x : {box.width() / 2, box.width() / 8, box.width() * 7 / 8}) {
    const QRgb px = shot.pixel(box.topLeft() + QPoint(x, 2));
    EXPECT_NEAR(qRed(px), 95, 8) << x;
    EXPECT_EQ(qRed(px), qBlue(px)) << x;
  }
  // The corners are round: the host shows through at the very corner pixels.
  for (QPoint corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
    EXPECT_GT(qRed(shot.pixel(corner)), 230) << corner.x() << "," << corner.y();
  // Outside the box the host is untouched.
  EXPECT_EQ(shot.pixel(box.topLeft() - QPoint(3, 3)), qRgb(255, 255, 255));
}

}  // namespace
}  // namespace korvane::testing
