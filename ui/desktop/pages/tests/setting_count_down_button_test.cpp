// The settings page's count-down button on the virtual clock: one action per press, the
// six-second count on its face, no second press while it counts, a failing action, a
// rebuild during the count and removal mid-count.
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/pages/setting_count_down_button.hpp"
#include "instance_context_fixture.hpp"
#include "main/translate.hpp"
#include "main/refresh_wrapper.hpp"
#include "ui_shots.hpp"

namespace korvane {
namespace {

class SettingCountDownButtonTest : public testing::ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext();
    host = std::make_unique<QWidget>();
  }
  void TearDown() override {
    host.reset();
    ContextTest::TearDown();
  }
  VirtualTimerService& clock() { return clockOf(*ctx); }
  InstanceContext* ctx = nullptr;
  std::unique_ptr<QWidget> host;
};

TEST_F(SettingCountDownButtonTest, APressCountsFiveToZeroThenTheButtonIsReadyAgain) {
  int pressed = 0;
  auto* b = new SettingCountDownButton(*ctx, "Test", [&] { ++pressed; }, 5, host.get());
  const QString label = ctx->translator().translate("Test");
  EXPECT_EQ(b->text(), label);
  EXPECT_TRUE(b->isEnabled());
  EXPECT_EQ(clock().activeCount(), 0u) << "no count before a press";

  b->click();
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(b->text(), "5 s");
  EXPECT_FALSE(b->isEnabled());
  testing::saveShot(b, "setting-count-down-counting");
  const char* faces[] = {"4 s", "3 s", "2 s", "1 s", "0 s"};
  for (const char* face : faces) {
    clock().advance(1000);
    EXPECT_EQ(b->text(), face);
    EXPECT_FALSE(b->isEnabled());
    b->click();  // disabled: nothing happens
  }
  EXPECT_EQ(pressed, 1);
  clock().advance(1000);
  EXPECT_EQ(b->text(), label);
  EXPECT_TRUE(b->isEnabled());
  EXPECT_EQ(clock().activeCount(), 0u);

  // The next press counts from the full number again.
  b->click();
  EXPECT_EQ(pressed, 2);
  EXPECT_EQ(b->text(), "5 s");
}

TEST_F(SettingCountDownButtonTest, AFailingActionStartsNoCount) {
  auto* b = new SettingCountDownButton(*ctx, "Test", [] { throw std::runtime_error("no wallpaper"); }, 5, host.get());
  b->click();
  EXPECT_TRUE(b->isEnabled());
  EXPECT_FALSE(b->counting());
  EXPECT_EQ(clock().activeCount(), 0u);
}

TEST_F(SettingCountDownButtonTest, ARebuildKeepsTheCountAndRemovalStopsIt) {
  auto* b = new SettingCountDownButton(*ctx, "Test", [] {}, 5, host.get());
  b->click();
  clock().advance(2000);
  EXPECT_EQ(b->text(), "3 s");
  RebuildEvent rebuild;
  QCoreApplication::sendEvent(b, &rebuild);
  EXPECT_EQ(b->text(), "3 s");
  EXPECT_EQ(*b->countdownSeconds(), 3);
  EXPECT_EQ(clock().activeCount(), 1u);
  delete b;
  EXPECT_EQ(clock().activeCount(), 0u);
  clock().advance(10000);  // nothing left to tick
}

}  // namespace
}  // namespace korvane
