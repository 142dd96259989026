// The coloured menu button of tool rows: hover fill, the delayed tooltip and taps, on a real
// window of the offscreen platform with the virtual clock.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QToolTip>

#include <memory>

#include "bridge_fixture.hpp"
#include "desktop/widgets/menu_button.hpp"
#include "main/theme.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Puts one button in a shown window and drives it with synthetic enter, leave and mouse events,
// reading the fill colour from pixels of a grab. The tooltip's delay runs on the fixture's virtual
// clock, so a test can stop one millisecond short of it. The clock is a member declared before the
// window, and the window is released in TearDown, so the button never outlives the clock its timer
// runs on. Each case runs with the light and the dark theme.
class MenuButtonTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app();
    window = std::make_unique<QWidget>();
    window->resize(240, 80);
    applyTheme(window.get(), dark());
    auto* row = new QHBoxLayout(window.get());
    const ThemeData& t = dark() ? MyTheme::darkTheme() : MyTheme::lightTheme();
    auto* icon = new QLabel("New folder");
    icon->setObjectName("MenuButtonLabel");
    icon->setContentsMargins(8, 4, 8, 4);
    button = new MenuButton(clock, icon,
                            {.onPressed = [this] { ++presses; },
                             .color = opaque(t.primary),
                             .hoverColor = opaque(t.primary.darker(140)),
                             .tooltip = "Create Folder",
                             .padding = QMargins(2, 2, 2, 2)});
    row->addWidget(button);
    row->addStretch(1);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    pump();
  }
  void TearDown() override {
    // The tooltip belongs to the application and not to this window, so one left open would still
    // be visible to the next test.
    QToolTip::hideText();
    window.reset();
    pump();
  }
  bool dark() const { return GetParam(); }
  // Drops the alpha, so that a grabbed pixel can be compared exactly; a translucent fill would
  // blend with whatever lies beneath it.
  static QColor opaque(QColor c) { return QColor::fromRgb(c.rgb()); }
  QString suffix() const { return dark() ? "dark" : "light"; }
  void enter() {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(button, &e);
    pump();
  }
  void leave() {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(button, &e);
    pump();
  }
  // The box's colour at its middle, away from the label's text.
  QRgb boxPixel() {
    // Column 2 lies inside the label's left margin of 8 pixels, so no glyph can colour the sample.
    const QImage img = button->box()->grab().toImage();
    return img.pixelColor(2, img.height() / 2).rgba();
  }
  // Qt hides a tip after a short delay of its own, in real time, so the helper pumps until it is
  // gone. Otherwise a later visibility check could see the old tip.
  void hideTip() {
    QToolTip::hideText();
    ASSERT_TRUE(pumpUntil([] { return !QToolTip::isVisible(); }));
  }

  VirtualTimerService clock;
  std::unique_ptr<QWidget> window;
  MenuButton* button = nullptr;
  int presses = 0;
};

TEST_P(MenuButtonTest, HoverFillTooltipAfterARestAndTaps) {
  const ThemeData& t = dark() ? MyTheme::darkTheme() : MyTheme::lightTheme();
  hideTip();
  EXPECT_FALSE(button->hovered());
  EXPECT_EQ(boxPixel(), opaque(t.primary).rgba());
  // The padding lies outside the box.
  EXPECT_EQ(button->box()->geometry().topLeft(), QPoint(2, 2));
  saveShot(window.get(), "menu-button-" + suffix());

  enter();
  EXPECT_TRUE(button->hovered());
  EXPECT_EQ(boxPixel(), opaque(t.primary.darker(140)).rgba());
  // One millisecond short there must be no tip, and with the next millisecond there must be one,
  // which pins the delay to its exact length.
  clock.advance(MenuButton::kTooltipDelayMs - 1);
  pump();
  EXPECT_FALSE(QToolTip::isVisible());
  clock.advance(1);
  pump();
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), "Create Folder");
  saveShot(window.get(), "menu-button-hover-" + suffix());
  leave();
  hideTip();
  EXPECT_FALSE(button->hovered());
  EXPECT_EQ(boxPixel(), opaque(t.primary).rgba());
  // Left before the rest ended: no tooltip.
  enter();
  clock.advance(200);
  leave();
  clock.advance(1000);
  pump();
  EXPECT_FALSE(QToolTip::isVisible());

  // A tap on the label runs the action; a press dragged out of the button does not.
  const QPoint middle = button->mapTo(window.get(), button->rect().center());
  // The label and the box must let the mouse through: if childAt() found one of them, the click
  // below would land there instead of on the button.
  EXPECT_EQ(window->childAt(middle), button);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, middle);
  pump();
  EXPECT_EQ(presses, 1);
  QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
  // Released 20 pixels beyond the right edge. The press alone must not count, and neither must the
  // right button after it.
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(button->width() + 20, 1));
  pump();
  EXPECT_EQ(presses, 1);
  QTest::mouseClick(button, Qt::RightButton, {}, button->rect().center());
  pump();
  EXPECT_EQ(presses, 1);
}

TEST_P(MenuButtonTest, GoneBeforeTheTooltipShowsLeavesNoTimer) {
  const std::size_t before = clock.activeCount();
  enter();
  EXPECT_EQ(clock.activeCount(), before + 1);
  // A deleted widget removes itself from its parent, so the window does not delete it again in
  // TearDown. The pending timer has to go with it, or it would later call into a dead button.
  delete button;
  EXPECT_EQ(clock.activeCount(), before);
  clock.advance(1000);
  pump();
  EXPECT_FALSE(QToolTip::isVisible());
}

INSTANTIATE_TEST_SUITE_P(Themes, MenuButtonTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

}  // namespace
}  // namespace korvane::testing
