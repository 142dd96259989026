// Every case of this program starts with the pointer as a fresh process has it: no button
// held, neither in QTest's record nor in Qt's, and the cursor at the origin. A case that
// opens a menu with a press and never releases, or leaves the cursor over the place where
// the next case shows its window, would otherwise change what the next case sees.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <cstdio>

namespace {

class PointerReset : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& t) override {
    if (!qApp) return;
    QTestPrivate::qtestMouseButtons = Qt::NoButton;
    const Qt::MouseButtons held = QGuiApplication::mouseButtons();
    if (held != Qt::NoButton) {
      std::fprintf(stderr, "pointer: %s.%s left buttons %#x held; released\n", t.test_suite_name(), t.name(),
                   unsigned(held));
      // Qt's record of the held buttons changes only with a press or release from the platform.
      QWindow sink;
      sink.setGeometry(-20000, -20000, 10, 10);
      Qt::MouseButtons rest = held;
      for (unsigned bit = 1; bit && rest; bit <<= 1) {
        const auto b = Qt::MouseButton(bit);
        if (!(rest & b)) continue;
        rest &= ~b;
        qt_handleMouseEvent(&sink, QPointF(5, 5), QPointF(-19995, -19995), rest, b, QEvent::MouseButtonRelease,
                            Qt::NoModifier, QTest::lastMouseTimestamp += 1000);
      }
      QCoreApplication::processEvents();
    }
    // No press of the next case makes a double click with one of this case.
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
    if (QCursor::pos() != QPoint(0, 0)) QCursor::setPos(0, 0);
  }
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PointerReset);
  return true;
}();

}  // namespace
