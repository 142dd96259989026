// The toolbar's choice of the remote display: a button per display (and one for all of
// them on peers with several UI sessions), the picture of the displays' layout, and the two
// buttons that step through the displays one by one (on the toolbar and on its handle).
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <string>
#include <vector>

#include "desktop/widgets/toolbar_docking.hpp"

class QWidget;

namespace korvane {

class FFI;
class InstanceContext;

// Steps through the peer's displays; reads the state afresh on every use.
class MonitorCycle {
 public:
  MonitorCycle(InstanceContext& ctx, std::string peerId, FFI& ffi) : ctx_(ctx), peerId_(std::move(peerId)), ffi_(ffi) {}
  int total() const;
  // The display in view (the peer's shared current display); -1: all of them.
  int current() const;
  bool inRange() const;
  // The display's number, "*" while none is in view alone.
  QString label() const;
  QString tooltip() const;
  void next();

 private:
  InstanceContext& ctx_;
  std::string peerId_;
  FFI& ffi_;
};

// Where each display is drawn in the 32-high layout picture, and the picture's size.
struct DisplayLayout {
  std::vector<QRectF> rects;
  QSizeF size;
};
DisplayLayout displayLayout(const FFI& ffi);
// The picture with `current` filled in `highlight`.
QPixmap displayLayoutPicture(const FFI& ffi, int current, QColor highlight);

// Whether a display is in view alone, shown together, or in a window of its own: the
// toolbar's and the submenu's monitor buttons.
void onMonitorPressed(InstanceContext& ctx, const std::string& peerId, FFI& ffi, int index, bool onToolbar);

// The monitor menu for a toolbar docked at `edge`: a row of buttons on the toolbar when the
// user asks for it, else a submenu button, turned at the side edges. None for a peer with
// fewer than two displays.
QWidget* buildMonitorMenu(InstanceContext& ctx, const std::string& peerId, FFI& ffi, ToolbarEdge edge,
                          QWidget* parent);
// The row of monitor buttons, in display order ("all displays" last when offered).
// `quarterTurns` clockwise turns the row (and each picture) to run along a side edge.
QWidget* buildMonitorList(InstanceContext& ctx, const std::string& peerId, FFI& ffi, bool onToolbar, QWidget* parent,
                          int quarterTurns = 0);
// The clockwise quarter turns of the monitor menu on a toolbar docked at `edge`: three at the
// right, one at the left, none at the top and bottom.
int monitorMenuQuarterTurns(ToolbarEdge edge);
// The two switch buttons; none when their conditions fail.
QWidget* buildMainMonitorSwitchButton(InstanceContext& ctx, const std::string& peerId, FFI& ffi, QWidget* parent);
QWidget* buildMinimizedMonitorSwitchButton(InstanceContext& ctx, const std::string& peerId, FFI& ffi,
                                           QWidget* parent);
// Whether the privacy mode leaves display switching to the user.
bool monitorSwitchAllowed(InstanceContext& ctx, const std::string& peerId, FFI& ffi);

}  // namespace korvane
