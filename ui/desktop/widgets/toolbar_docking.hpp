// Where the floating toolbar of a session window sits: the edge it docks at, its position
// along that edge (0 at the left or top end, 1 at the right or bottom end), the geometry
// of the toolbar and of its drag, and the texts these are stored as. Pure functions of
// their arguments; sizes and positions in logical pixels of the window.
#pragma once

#include <QPointF>
#include <QSizeF>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class InstanceContext;

// In this order: the order decides ties.
enum class ToolbarEdge { top, right, bottom, left };
inline bool isHorizontalEdge(ToolbarEdge e) { return e == ToolbarEdge::top || e == ToolbarEdge::bottom; }
const char* toolbarEdgeText(ToolbarEdge e);
// "right", "bottom" and "left" are those edges; every other text is the top.
ToolbarEdge parseToolbarEdge(std::string_view text);

// Options of the docking.
inline constexpr const char* kAllowMultiEdgeDock = "allow-multi-edge-toolbar-dock";
inline constexpr const char* kMenubarEdge = "remote-menubar-edge";
inline constexpr const char* kMenubarFrac = "remote-menubar-frac";
inline constexpr const char* kMenubarDragX = "remote-menubar-drag-x";
inline constexpr const char* kMenubarDragLeft = "remote-menubar-drag-left";
inline constexpr const char* kMenubarDragRight = "remote-menubar-drag-right";

// The toolbar's size while it has not been measured.
inline constexpr double kToolbarDefaultLong = 360, kToolbarDefaultShort = 40;
// How much nearer another edge must be before the preview moves to it.
inline constexpr double kEdgeStickiness = 50;

// The last docking of one session.
struct ToolbarDockingOptions {
  ToolbarEdge edge = ToolbarEdge::top;
  double fraction = 0.5;
  bool allowMultiEdge = false;
  bool operator==(const ToolbarDockingOptions&) const = default;
};

// The dockings of the sessions of one UI instance, by session id; records are never
// removed, so a toolbar built again for a session shows at once where it was.
class ToolbarDockingCache {
 public:
  ToolbarDockingCache() = default;
  explicit ToolbarDockingCache(InstanceContext&) {}
  void put(const std::string& sessionKey, ToolbarDockingOptions options) { records_[sessionKey] = options; }
  std::optional<ToolbarDockingOptions> get(const std::string& sessionKey) const;

 private:
  std::map<std::string, ToolbarDockingOptions> records_;
};

// The toolbar's alignment in the window, each coordinate from -1 (left, top) to 1.
QPointF alignmentForEdge(ToolbarEdge edge, double f);
// The toolbar's size at an edge: an unknown size counts as 360 x 40 along the edge; a
// known one is turned so that its longer side lies along the edge.
QSizeF toolbarSizeForEdge(ToolbarEdge edge, const std::optional<QSizeF>& size);
// The toolbar's top-left corner.
QPointF toolbarOffsetForEdge(ToolbarEdge edge, QSizeF window, QSizeF toolbar, double f);
// (lower, upper) at the top and bottom, (0, 1) at the sides.
std::pair<double, double> fractionBoundsForEdge(ToolbarEdge edge, double lower, double upper);
// The stored position's text for the edge: with multi-edge docking the fraction, else the
// top-only position; "0.5" when the one that applies is empty.
std::string toolbarRawFraction(ToolbarEdge edge, bool multiEdge, const std::string& fracText,
                               const std::string& dragXText);
// The position of a drag: (pointer - grab) / free space, 0.5 when the toolbar does not fit
// (or the pointer is not a number), then raised to lower and lowered to upper.
double fractionForAlignedDrag(double pointer, double grab, double lower, double extent, double upper,
                              double toolbarExtent);
// The edge nearest to the pointer; the current preview edge counts 50 nearer, ties go to
// the first in the order top, right, bottom, left. Without multi-edge docking: `dock`.
ToolbarEdge nearestToolbarEdge(QPointF position, QSizeF window, ToolbarEdge dock, ToolbarEdge preview,
                               bool allowMultiEdge);
// The pointer's distance from the toolbar's start along the edge, kept within the
// toolbar's length there (0 when unknown).
double dragGrabOffsetForEdge(ToolbarEdge edge, QSizeF size, std::optional<double> grabAlongAxis);

// The range of positions along the top and bottom edges from the two local options; a
// bound that is missing or not a number is 0 (left) or 1 (right), one outside [0, 1] is
// limited to it, and reversed bounds are swapped. `problems` receives a line for each bound
// that was not usable as it stood.
struct DockingBounds {
  double lower = 0, upper = 1;
  bool leftValid = false, rightValid = false;  // a number was stored
};
DockingBounds dockingBounds(const std::string& leftText, const std::string& rightText,
                            std::vector<std::string>* problems = nullptr);
// A stored position text as a number within the bounds; 0.5 when it is not a number.
double dockingPosition(const std::string& text, std::pair<double, double> bounds,
                       std::vector<std::string>* problems = nullptr);

// The UI-local option "remoteMenubarState": {"pin": boolean}.
inline constexpr const char* kToolbarStateKey = "remoteMenubarState";
struct ToolbarStateText {
  bool pin = false;
  // Why the text was not usable, for the debug console.
  std::optional<std::string> error;
};
ToolbarStateText parseToolbarStateText(std::string_view text);
// The compact JSON text, {"pin":true}.
std::string toolbarStateText(bool pin);

}  // namespace korvane
