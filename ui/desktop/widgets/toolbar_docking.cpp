/*
 * Converts stored docking texts and live drag input into a fraction along a window edge, and that
 * fraction into alignment, offset and size. The pieces fit as a chain: toolbarRawFraction picks
 * the text, dockingBounds and fractionBoundsForEdge give the range, and dockingPosition yields the
 * number the geometry functions take. During a drag, nearestToolbarEdge picks the edge and
 * fractionForAlignedDrag the fraction instead. Only the cache holds state. Unusable numbers fall
 * back to fixed defaults rather than failing.
 */
#include "desktop/widgets/toolbar_docking.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/decimal_text.hpp"
#include "common/json_text.hpp"

namespace korvane {

const char* toolbarEdgeText(ToolbarEdge e) {
  switch (e) {
    case ToolbarEdge::right: return "right";
    case ToolbarEdge::bottom: return "bottom";
    case ToolbarEdge::left: return "left";
    case ToolbarEdge::top: break;
  }
  return "top";
}

ToolbarEdge parseToolbarEdge(std::string_view text) {
  if (text == "right") return ToolbarEdge::right;
  if (text == "bottom") return ToolbarEdge::bottom;
  if (text == "left") return ToolbarEdge::left;
  return ToolbarEdge::top;
}

std::optional<ToolbarDockingOptions> ToolbarDockingCache::get(const std::string& sessionKey) const {
  auto it = records_.find(sessionKey);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

namespace {
// A position that is not a number would put the toolbar nowhere.
double usable(double f) { return std::isfinite(f) ? f : 0.5; }
}  // namespace

QPointF alignmentForEdge(ToolbarEdge edge, double f) {
  // Stretches 0 to 1 into -1 to 1, so 0.25 becomes -0.5 and the fallback 0.5 becomes the centre,
  // 0.
  const double a = 2 * usable(f) - 1;
  switch (edge) {
    case ToolbarEdge::top: return {a, -1};
    case ToolbarEdge::right: return {1, a};
    case ToolbarEdge::bottom: return {a, 1};
    case ToolbarEdge::left: return {-1, a};
  }
  return {a, -1};
}

QSizeF toolbarSizeForEdge(ToolbarEdge edge, const std::optional<QSizeF>& size) {
  const bool horizontal = isHorizontalEdge(edge);
  // One side that is not finite discards both, because the sides are compared next. A known 40 x
  // 360 becomes 360 x 40 at the top and stays as it is at the left.
  if (!size || !std::isfinite(size->width()) || !std::isfinite(size->height()))
    return horizontal ? QSizeF(kToolbarDefaultLong, kToolbarDefaultShort)
                      : QSizeF(kToolbarDefaultShort, kToolbarDefaultLong);
  const double longer = std::max(size->width(), size->height());
  const double shorter = std::min(size->width(), size->height());
  return horizontal ? QSizeF(longer, shorter) : QSizeF(shorter, longer);
}

QPointF toolbarOffsetForEdge(ToolbarEdge edge, QSizeF window, QSizeF toolbar, double f) {
  f = usable(f);
  // The free space is negative when the toolbar is larger than the window, and the offset then
  // goes negative too. With a window 1000 wide, a toolbar 360 wide and f 0.5, the top offset is
  // 320.
  const double freeW = window.width() - toolbar.width();
  const double freeH = window.height() - toolbar.height();
  switch (edge) {
    case ToolbarEdge::top: return {freeW * f, 0};
    case ToolbarEdge::right: return {freeW, freeH * f};
    case ToolbarEdge::bottom: return {freeW * f, freeH};
    case ToolbarEdge::left: return {0, freeH * f};
  }
  return {freeW * f, 0};
}

std::pair<double, double> fractionBoundsForEdge(ToolbarEdge edge, double lower, double upper) {
  if (isHorizontalEdge(edge)) return {lower, upper};
  return {0, 1};
}

std::string toolbarRawFraction(ToolbarEdge edge, bool multiEdge, const std::string& fracText,
                               const std::string& dragXText) {
  if (multiEdge) {
    if (!fracText.empty()) return fracText;
    // An empty fraction at the top falls through to the top-only position below; that position has
    // no meaning for the other edges, so they start centred.
    if (edge != ToolbarEdge::top) return "0.5";
  }
  return dragXText.empty() ? "0.5" : dragXText;
}

double fractionForAlignedDrag(double pointer, double grab, double lower, double extent, double upper,
                              double toolbarExtent) {
  const double free = extent - toolbarExtent;
  // A pointer at 500 with a grab of 180, in a window of 1000 with a toolbar of 360, gives 320 /
  // 640 = 0.5.
  double f = free > 0 ? (pointer - grab) / free : 0.5;
  if (!std::isfinite(f)) f = 0.5;
  // The upper limit is applied last, so it wins if the two limits are ever reversed.
  if (f < lower) f = lower;
  if (f > upper) f = upper;
  return f;
}

ToolbarEdge nearestToolbarEdge(QPointF position, QSizeF window, ToolbarEdge dock, ToolbarEdge preview,
                               bool allowMultiEdge) {
  if (!allowMultiEdge) return dock;
  // The entries must stay in the order of ToolbarEdge, because the enum value is used as the index
  // and the index is cast back to an edge.
  std::array<double, 4> distance{position.y(), window.width() - position.x(), window.height() - position.y(),
                                 position.x()};
  // With the pointer 60 from the top and 30 from the left, a top preview counts as 10 and is kept;
  // without the bonus the left edge would win.
  distance[static_cast<std::size_t>(preview)] -= kEdgeStickiness;
  std::size_t best = 0;
  for (std::size_t i = 1; i < distance.size(); ++i)
    if (distance[i] < distance[best]) best = i;
  return static_cast<ToolbarEdge>(best);
}

double dragGrabOffsetForEdge(ToolbarEdge edge, QSizeF size, std::optional<double> grabAlongAxis) {
  const double along = isHorizontalEdge(edge) ? size.width() : size.height();
  double g = grabAlongAxis && std::isfinite(*grabAlongAxis) ? *grabAlongAxis : 0;
  // The inner max keeps the upper limit from falling below 0, since std::clamp needs ordered
  // limits.
  return std::clamp(g, 0.0, std::max(along, 0.0));
}

DockingBounds dockingBounds(const std::string& leftText, const std::string& rightText,
                            std::vector<std::string>* problems) {
  DockingBounds b;
  auto note = [&](std::string line) {
    if (problems) problems->push_back(std::move(line));
  };
  // A number outside the range is limited but still counts as valid; only text that does not parse
  // clears the flag. Empty text uses the fallback without a note.
  auto read = [&](const std::string& text, const char* key, double fallback, bool& valid) {
    auto v = parseDecimal(text);
    valid = v.has_value();
    if (!v) {
      if (!text.empty()) note(std::string("\"") + key + "\" is not a number, using " + decimalText(fallback));
      return fallback;
    }
    if (*v < 0 || *v > 1) {
      note(std::string("\"") + key + "\" " + decimalText(*v) + " is outside [0, 1]");
      return std::clamp(*v, 0.0, 1.0);
    }
    return *v;
  };
  b.lower = read(leftText, kMenubarDragLeft, 0, b.leftValid);
  b.upper = read(rightText, kMenubarDragRight, 1, b.rightValid);
  if (b.lower > b.upper) {
    note(std::string("\"") + kMenubarDragLeft + "\" " + decimalText(b.lower) + " is right of \"" + kMenubarDragRight +
         "\" " + decimalText(b.upper) + ", swapped");
    // Only the values trade places: "0.8" and "0.3" give 0.3 to 0.8, while the flags go on
    // describing the left and right texts.
    std::swap(b.lower, b.upper);
  }
  return b;
}

double dockingPosition(const std::string& text, std::pair<double, double> bounds,
                       std::vector<std::string>* problems) {
  auto v = parseDecimal(text);
  double f = 0.5;
  if (v) {
    f = *v;
  } else if (problems) {
    problems->push_back("the toolbar position \"" + text.substr(0, 64) + "\" is not a number, using 0.5");
  }
  // The 0.5 fallback is limited as well, so bounds of 0.6 to 0.9 turn unreadable text into 0.6. A
  // number within [0, 1] but beyond the bounds is moved without a note. The bounds must be
  // ordered.
  if (f < bounds.first || f > bounds.second) {
    if (v && problems && (f < 0 || f > 1))
      problems->push_back("the toolbar position " + decimalText(f) + " is outside [0, 1]");
    f = std::clamp(f, bounds.first, bounds.second);
  }
  return f;
}

// Empty text, a JSON null and a missing "pin" count as nothing stored: pin stays false and no
// error is set. Wrong types and parse exceptions also leave pin false, but fill in the error.
ToolbarStateText parseToolbarStateText(std::string_view text) {
  ToolbarStateText out;
  if (text.empty()) return out;
  try {
    auto doc = parseOutside(text, "toolbar state");
    if (doc.is_null()) return out;
    if (!doc.is_object()) {
      out.error = std::string("expected an object, found ") + doc.type_name();
      return out;
    }
    auto it = doc.find("pin");
    if (it == doc.end()) return out;
    if (!it->is_boolean()) {
      out.error = std::string("\"pin\" is ") + it->type_name() + ", not a boolean";
      return out;
    }
    out.pin = it->get<bool>();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

std::string toolbarStateText(bool pin) { return pin ? R"({"pin":true})" : R"({"pin":false})"; }

}  // namespace korvane
