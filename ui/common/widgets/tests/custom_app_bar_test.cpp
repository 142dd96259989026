// Small shared views of the shell, offscreen.
#include <QLabel>
#include <QMouseEvent>

#include "common/widgets/custom_app_bar.hpp"
#include "instance_context_fixture.hpp"

namespace korvane::testing {
namespace {

// Sends the event straight to the widget, with the local position worked out from the global one.
// A release reports no button held, while a move reports the left one even when no press came
// before it.
void mouse(QWidget* w, QEvent::Type type, QPointF global) {
  QPointF local = w->mapFromGlobal(global);
  Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(type, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

TEST(CustomAppBar, ReportsEveryDragUpdateAndHasItsHeight) {
  app();
  std::vector<QPointF> deltas;
  auto* title = new QLabel("Chat");
  CustomAppBar bar(title, [&](QPointF d) { deltas.push_back(d); });
  EXPECT_EQ(bar.sizeHint().height(), 56);
  EXPECT_EQ(bar.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  bar.resize(300, 56);
  bar.show();

  // The left button reads as held here, yet no update may come: a drag begins with a press.
  mouse(&bar, QEvent::MouseMove, {10, 10});  // no drag yet
  mouse(&bar, QEvent::MouseButtonPress, {10, 10});
  mouse(&bar, QEvent::MouseMove, {15, 8});
  mouse(&bar, QEvent::MouseMove, {15, 8});  // no movement, no update
  // Each delta counts from the previous move, not from the press: (5,20) minus (15,8) gives
  // (-10,12).
  mouse(&bar, QEvent::MouseMove, {5, 20});
  mouse(&bar, QEvent::MouseButtonRelease, {5, 20});
  // The release has ended the drag, so this move adds nothing.
  mouse(&bar, QEvent::MouseMove, {50, 50});
  // A drag that starts on the child counts as well.
  mouse(title, QEvent::MouseButtonPress, {100, 100});
  mouse(title, QEvent::MouseMove, {101, 103});
  mouse(title, QEvent::MouseButtonRelease, {101, 103});
  EXPECT_EQ(deltas, (std::vector<QPointF>{{5, -2}, {-10, 12}, {1, 3}}));
}

}  // namespace
}  // namespace korvane::testing
