// The host channel as the UI sees it: the screen's work area, and the pointer lock whose
// movements come back to the UI as "onMouseDelta" while it is held.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

#include <string>
#include <vector>

#include "host.hpp"

namespace korvane::host {
namespace {

struct UiCall {
  std::string channel, method, args;
};
std::vector<UiCall>& uiCalls() {
  static std::vector<UiCall> calls;
  return calls;
}
void recordUiCall(const char* channel, const char* method, const char* args) {
  uiCalls().push_back({channel, method, args});
}
int noStart(int, const char* const*) { return 0; }

// Runs the loop until `done` holds; false after a generous bound (a hang, not a speed).
template <typename F>
bool pumpUntil(F done, int boundMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class HostChannel : public ::testing::Test {
 protected:
  void SetUp() override { uiCalls().clear(); }
  Answer call(const char* method, const char* args = "null") { return host.handle(kHostChannel, method, args); }
  Host host{&noStart};
};

TEST_F(HostChannel, AnswersTheWorkAreaOfTheScreen) {
  Answer a = call("getMacOSWorkAreaSize");
  ASSERT_TRUE(a.ok) << a.payload.toStdString();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QJsonArray size = QJsonDocument::fromJson(a.payload.toUtf8()).array();
  ASSERT_EQ(size.size(), 2);
  EXPECT_EQ(size[0].toDouble(), area.width());
  EXPECT_EQ(size[1].toDouble(), area.height());
  // Other channels and unknown methods are errors.
  EXPECT_FALSE(host.handle("other", "getMacOSWorkAreaSize", "null").ok);
  EXPECT_FALSE(call("getSomethingElse").ok);
}

TEST_F(HostChannel, ThePointerLockSendsEveryMovementBackAndPutsThePointerBack) {
  // Without a way back to the UI the lock is refused.
  Answer refused = call("enableNativeRelativeMouseMode");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.payload, "false");
  EXPECT_FALSE(host.pointerLocked());

  host.setUiCall(&recordUiCall);
  QCursor::setPos(100, 100);
  ASSERT_TRUE(pumpUntil([] { return QCursor::pos() == QPoint(100, 100); }));
  Answer taken = call("enableNativeRelativeMouseMode");
  ASSERT_TRUE(taken.ok);
  EXPECT_EQ(taken.payload, "true");
  EXPECT_TRUE(host.pointerLocked());
  // A second enable keeps the lock where it began.
  EXPECT_EQ(call("enableNativeRelativeMouseMode").payload, "true");

  struct Move {
    QPoint to;
    int dx, dy;
  };
  for (const Move& m : {Move{{130, 90}, 30, -10}, Move{{99, 101}, -1, 1}}) {
    uiCalls().clear();
    QCursor::setPos(m.to);
    ASSERT_TRUE(pumpUntil([] { return !uiCalls().empty(); })) << m.dx;
    const UiCall& c = uiCalls().front();
    EXPECT_EQ(c.channel, kHostChannel);
    EXPECT_EQ(c.method, "onMouseDelta");
    const QJsonObject delta = QJsonDocument::fromJson(QByteArray::fromStdString(c.args)).object();
    EXPECT_EQ(delta.value("dx").toInt(-999), m.dx) << c.args;
    EXPECT_EQ(delta.value("dy").toInt(-999), m.dy) << c.args;
    EXPECT_TRUE(delta.value("dx").isDouble());
    EXPECT_EQ(QCursor::pos(), QPoint(100, 100));
  }

  Answer released = call("disableNativeRelativeMouseMode");
  ASSERT_TRUE(released.ok);
  EXPECT_FALSE(host.pointerLocked());
  // Released twice is still fine.
  EXPECT_TRUE(call("disableNativeRelativeMouseMode").ok);
}

}  // namespace
}  // namespace korvane::host

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
