// The cross-fade between two children on the virtual clock: opacities against the standard
// curves solved by python3, the old child going once faded, sizes while both show, a change
// during a change, and a switcher going mid-change.
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QProcess>

#include "bridge_fixture.hpp"
#include "desktop/widgets/cross_fade_switcher.hpp"

namespace korvane::testing {
namespace {

// y of the CSS cubic-bezier(p1x, p1y, p2x, p2y) at x, by bisection in python3.
double bezierOracle(double p1x, double p1y, double p2x, double p2y, double x) {
  const QString program = QString(
                              "c=lambda t,a,b:3*(1-t)**2*t*a+3*(1-t)*t*t*b+t**3\n"
                              "lo,hi=0.0,1.0\n"
                              "for _ in range(200):\n"
                              "  m=(lo+hi)/2\n"
                              "  lo,hi=(m,hi) if c(m,%1,%3)<%5 else (lo,m)\n"
                              "print(repr(c((lo+hi)/2,%2,%4)))\n")
                              .arg(p1x)
                              .arg(p1y)
                              .arg(p2x)
                              .arg(p2y)
                              .arg(x, 0, 'g', 17);
  QProcess py;
  py.start("/usr/bin/python3", {"-c", program});
  if (!py.waitForFinished(30000)) return -1;
  return py.readAllStandardOutput().trimmed().toDouble();
}

double effectOpacity(QWidget* w) {
  auto* e = w ? qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect()) : nullptr;
  return e ? e->opacity() : 1.0;
}

QLabel* label(const char* text, QSize size) {
  auto* l = new QLabel(text);
  l->setFixedSize(size);
  return l;
}

TEST(CrossFadeSwitcher, FadesTheNewChildInAndTheOldOneOutOverTheirCurves) {
  app();
  VirtualTimerService timers;
  CrossFadeSwitcher switcher(timers, label("old", {80, 20}));
  switcher.resize(120, 40);
  QPointer<QWidget> old = switcher.child();
  EXPECT_FALSE(switcher.switching());
  EXPECT_EQ(effectOpacity(old), 1.0);
  auto* fresh = label("new", {120, 40});
  switcher.setChild(fresh);
  EXPECT_TRUE(switcher.switching());
  EXPECT_EQ(switcher.outgoing(), old.data());
  // While both show, the switcher is as large as the larger.
  EXPECT_EQ(switcher.sizeHint(), QSize(120, 40));
  int64_t at = 0;
  for (int64_t ms : {0, 32, 112, 208}) {
    SCOPED_TRACE(ms);
    timers.advance(ms - at);
    at = ms;
    const double t = ms / 220.0;
    const double in = bezierOracle(0, 0, 0.58, 1, t), out = bezierOracle(0.42, 0, 1, 1, 1 - t);
    EXPECT_NEAR(switcher.incomingOpacity(), in, 1e-3);
    EXPECT_NEAR(switcher.outgoingOpacity(), out, 1e-3);
    EXPECT_NEAR(effectOpacity(fresh), in, 1e-3);
    EXPECT_NEAR(effectOpacity(old), out, 1e-3);
    EXPECT_TRUE(switcher.switching());
  }
  // Eased out on the way in: past half-way at half time; eased in on the way out: below.
  timers.advance(220 - at);
  EXPECT_FALSE(switcher.switching());
  EXPECT_EQ(switcher.incomingOpacity(), 1.0);
  EXPECT_EQ(fresh->graphicsEffect(), nullptr);
  EXPECT_EQ(switcher.outgoing(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(timers.activeCount(), 0u);
  EXPECT_EQ(CrossFadeSwitcher::easeOut(0.5) > 0.5, true);
  EXPECT_EQ(CrossFadeSwitcher::easeIn(0.5) < 0.5, true);
}

TEST(CrossFadeSwitcher, AnEmptyBoxHasNoSizeAndChangesMayOverlapOrBeCutShort) {
  app();
  VirtualTimerService timers;
  auto* first = label("first", {60, 30});
  CrossFadeSwitcher switcher(timers, nullptr);
  EXPECT_EQ(switcher.sizeHint(), QSize(0, 0));
  switcher.setChild(first);
  timers.advance(100);
  // A second change during the first: the first's old child (none) is gone, the first
  // child fades out from the start of the new change.
  QPointer<QWidget> firstAlive = first;
  switcher.setChild(nullptr);
  EXPECT_EQ(switcher.outgoing(), first);
  EXPECT_NEAR(switcher.outgoingOpacity(), 1.0, 1e-9);
  EXPECT_EQ(switcher.sizeHint(), QSize(60, 30));
  timers.advance(220);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(firstAlive.isNull());
  EXPECT_EQ(switcher.sizeHint(), QSize(0, 0));
  // A third change cut short by the switcher going: its ticks stop with it.
  {
    CrossFadeSwitcher gone(timers, label("a", {10, 10}));
    gone.setChild(label("b", {10, 10}));
    EXPECT_GT(timers.activeCount(), 0u);
  }
  EXPECT_EQ(timers.activeCount(), 0u);
  timers.advance(300);
  // Setting the child it already shows changes nothing.
  auto* same = label("same", {10, 10});
  switcher.setChild(same);
  timers.advance(220);
  switcher.setChild(same);
  EXPECT_FALSE(switcher.switching());
}

}  // namespace
}  // namespace korvane::testing
