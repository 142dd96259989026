/*
 * Moves a top-level window by asking the X11 window manager, so that its frame's top-right corner
 * lands on a given pixel.
 */
#include "main/x11_placement.hpp"

#include <QGuiApplication>
#include <QWidget>

#include <X11/Xlib.h>

namespace korvane {

bool requestFrameTopRightAt(QWidget* w, QPoint corner) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display() || !w || !w->isWindow() || !w->testAttribute(Qt::WA_WState_Created)) return false;
  Display* display = x11->display();
  const Window root = DefaultRootWindow(display);
  // _NET_MOVERESIZE_WINDOW with north-east gravity: the window manager keeps the frame's
  // top-right corner at the client's requested one.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(w->winId());
  e.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
  e.xclient.format = 32;
  constexpr long kNorthEastGravity = 3;
  constexpr long kXAndY = (1L << 8) | (1L << 9);
  constexpr long kFromApplication = 1L << 12;
  e.xclient.data.l[0] = kNorthEastGravity | kXAndY | kFromApplication;
  // The client's left edge: for corner x 1919 and width 800 it is 1919 + 1 - 800 = 1120, so pixels
  // 1120 to 1919 are covered.
  e.xclient.data.l[1] = corner.x() + 1 - w->width();
  e.xclient.data.l[2] = corner.y();
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display);
  // True reports that the request was sent; no reply is awaited.
  return true;
}

}  // namespace korvane
