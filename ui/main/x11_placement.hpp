// Placement requests to an X11 window manager.
#pragma once

#include <QPoint>

class QWidget;

namespace korvane {

// Asks the window manager to put the frame of the shown top-level `w` with its top-right
// corner at `corner` (root coordinates), whatever frame it adds: the frame's size need not
// be known. False when the window is not on an X11 display (the caller places it itself).
bool requestFrameTopRightAt(QWidget* w, QPoint corner);

}  // namespace korvane
