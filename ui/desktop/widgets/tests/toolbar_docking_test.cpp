// The toolbar's geometry as functions: alignment, size and offset per edge, drag positions,
// the nearest edge with its stickiness, the stored texts and their bad forms, the pin state
// text, and the custom scale's percent and slider mapping.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/widgets/toolbar_docking.hpp"
#include "models/session_model/custom_scale.hpp"

namespace korvane {
namespace {

using E = ToolbarEdge;

// Checks the pure functions that place the toolbar and read its stored settings, mostly as tables
// of input and expected result. The geometry functions share one number, the fraction of the free
// length along an edge: a drag produces it, the stored texts restore it, and alignment and offset
// are computed from it. Bad input has to end in a usable value, so the tables mix ordinary rows
// with NaN, unreadable text and values out of range.
TEST(ToolbarGeometry, AlignmentSizeAndOffsetPerEdge) {
  struct Case {
    E edge;
    double f;
    QPointF alignment;
    // Along the edge the offset is free length times f, and across it the toolbar touches its
    // edge. For right at 0.25 the turned toolbar is 40 x 360, so x = 1000 - 40 = 960 and y = (600
    // - 360) * 0.25 = 60. Alignment runs from -1 to 1 as 2f - 1, here -0.5. A NaN fraction counts
    // as 0.5.
    QPointF offset;  // window 1000 x 600, toolbar 360 x 40 turned for the edge
  } cases[] = {
      {E::top, 0.5, {0, -1}, {320, 0}},     {E::top, 0, {-1, -1}, {0, 0}},     {E::top, 1, {1, -1}, {640, 0}},
      {E::right, 0.25, {1, -0.5}, {960, 60}}, {E::bottom, 0.75, {0.5, 1}, {480, 560}},
      {E::left, 1, {-1, 1}, {0, 240}},      {E::top, std::nan(""), {0, -1}, {320, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toolbarEdgeText(c.edge));
    EXPECT_EQ(alignmentForEdge(c.edge, c.f), c.alignment);
    const QSizeF size = toolbarSizeForEdge(c.edge, std::nullopt);
    EXPECT_EQ(toolbarOffsetForEdge(c.edge, {1000, 600}, size, c.f), c.offset);
  }
  // Unknown: 360 x 40 along the edge; known: the longer side along the edge.
  EXPECT_EQ(toolbarSizeForEdge(E::left, std::nullopt), QSizeF(40, 360));
  EXPECT_EQ(toolbarSizeForEdge(E::top, QSizeF(44, 500)), QSizeF(500, 44));
  EXPECT_EQ(toolbarSizeForEdge(E::right, QSizeF(500, 44)), QSizeF(44, 500));
  EXPECT_EQ(toolbarSizeForEdge(E::bottom, QSizeF(500, 44)), QSizeF(500, 44));
  // The configured bounds hold for the top edge, while the right edge ignores them and gets the
  // whole range from 0 to 1.
  EXPECT_EQ(fractionBoundsForEdge(E::top, 0.2, 0.8), std::make_pair(0.2, 0.8));
  EXPECT_EQ(fractionBoundsForEdge(E::right, 0.2, 0.8), std::make_pair(0.0, 1.0));
  // The match is exact and case-sensitive, so "Left" is as unknown as "middle" and falls back to
  // top.
  for (auto [text, edge] : {std::pair{"top", E::top}, {"right", E::right}, {"bottom", E::bottom}, {"left", E::left},
                            {"", E::top}, {"Left", E::top}, {"middle", E::top}})
    EXPECT_EQ(parseToolbarEdge(text), edge) << text;
}

TEST(ToolbarGeometry, DragPositionsAndTheirBounds) {
  // (pointer - grab) / free, clamped; 0.5 when the toolbar does not fit.
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(420, 100, 0, 1000, 1, 360), 320.0 / 640);
  // The arguments run pointer, grab, lower bound, window length, upper bound, toolbar length, so
  // the bounds sit on either side of the window length and are easily swapped. Here (0 - 100) /
  // 640 is negative and ends at the lower bound.
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(0, 100, 0, 1000, 1, 360), 0);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(2000, 0, 0, 1000, 1, 360), 1);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(100, 0, 0.2, 1000, 0.8, 360), 0.2);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(900, 0, 0.2, 1000, 0.8, 360), 0.8);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(300, 10, 0, 300, 1, 360), 0.5);  // wider than the window
  // The 0.5 used when nothing is free is still clamped to the bounds, so a range of 0.6 to 0.9
  // gives 0.6.
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(300, 10, 0.6, 300, 0.9, 360), 0.6);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(std::nan(""), 0, 0, 1000, 1, 360), 0.5);
  // The grab along the new edge stays within the toolbar.
  EXPECT_EQ(dragGrabOffsetForEdge(E::left, {40, 360}, 500), 360);
  EXPECT_EQ(dragGrabOffsetForEdge(E::top, {360, 40}, -5), 0);
  // Without a known grab point the toolbar is taken as held at its start.
  EXPECT_EQ(dragGrabOffsetForEdge(E::top, {360, 40}, std::nullopt), 0);
  EXPECT_EQ(dragGrabOffsetForEdge(E::bottom, {360, 40}, 120), 120);
}

TEST(ToolbarGeometry, NearestEdgeSticksBy50AndTiesGoInEdgeOrder) {
  const QSizeF w(1000, 600);
  // Preview at the top: the left edge takes over only when more than 50 nearer.
  EXPECT_EQ(nearestToolbarEdge({100, 150}, w, E::top, E::top, true), E::top);   // exactly 50
  // The third argument is the dock edge and the fourth the current preview. At x = 99 the left
  // edge is 99 away and the top 150, a lead of 51, which is just enough to switch.
  EXPECT_EQ(nearestToolbarEdge({99, 150}, w, E::top, E::top, true), E::left);
  EXPECT_EQ(nearestToolbarEdge({100, 149}, w, E::top, E::top, true), E::top);
  // Equally near, neither is the preview: the earlier in top, right, bottom, left.
  EXPECT_EQ(nearestToolbarEdge({900, 100}, w, E::top, E::left, true), E::top);
  EXPECT_EQ(nearestToolbarEdge({900, 500}, w, E::top, E::left, true), E::right);
  EXPECT_EQ(nearestToolbarEdge({100, 500}, w, E::top, E::top, true), E::bottom);
  EXPECT_EQ(nearestToolbarEdge({10, 300}, w, E::top, E::top, true), E::left);
  // Without multi-edge docking the dock edge always.
  EXPECT_EQ(nearestToolbarEdge({10, 300}, w, E::top, E::top, false), E::top);
}

// With multi-edge docking the stored fraction wins; when it is empty, the top edge falls back to
// the older horizontal drag value and the left edge to 0.5. Without it the fraction is ignored
// even if present, so "0.3" with "0.25" gives "0.25".
TEST(ToolbarStoredTexts, RawFractionBoundsAndPositions) {
  struct Raw {
    E edge;
    bool multi;
    const char *frac, *dragX, *expected;
  } raws[] = {
      {E::top, true, "0.3", "0.25", "0.3"}, {E::top, true, "", "0.25", "0.25"}, {E::left, true, "", "0.25", "0.5"},
      {E::left, true, "0.9", "", "0.9"},    {E::top, true, "", "", "0.5"},      {E::top, false, "0.3", "0.25", "0.25"},
      {E::top, false, "0.3", "", "0.5"},
  };
  for (const auto& r : raws) EXPECT_EQ(toolbarRawFraction(r.edge, r.multi, r.frac, r.dragX), r.expected);

  struct Bounds {
    const char *left, *right;
    double lower, upper;
    // Each correction counts once. For "1.5" and "0.5" the lower value is first cut to 1 and then
    // found above the upper, so the two are exchanged to 0.5 and 1 with two problems. Unreadable,
    // overflowing or NaN text gives that side's default, 0 or 1.
    std::size_t problems;
  } bounds[] = {
      {"", "", 0, 1, 0},         {"0.2", "0.8", 0.2, 0.8, 0}, {"abc", "0.8", 0, 0.8, 1}, {"0.2", "x", 0.2, 1, 1},
      {"0.8", "0.2", 0.2, 0.8, 1}, {"-1", "2", 0, 1, 2},        {"1e400", "nan", 0, 1, 2}, {"1.5", "0.5", 0.5, 1, 2},
  };
  for (const auto& b : bounds) {
    std::vector<std::string> problems;
    auto got = dockingBounds(b.left, b.right, &problems);
    EXPECT_EQ(got.lower, b.lower) << b.left << " " << b.right;
    EXPECT_EQ(got.upper, b.upper) << b.left << " " << b.right;
    EXPECT_EQ(problems.size(), b.problems) << b.left << " " << b.right;
  }
  std::vector<std::string> problems;
  // A readable position outside the user's bounds is moved inside without a report. Only
  // unreadable text, or a value outside 0 to 1 such as "7", adds a problem.
  EXPECT_EQ(dockingPosition("0.9", {0.2, 0.8}, &problems), 0.8);
  EXPECT_EQ(dockingPosition("0.1", {0.2, 0.8}, &problems), 0.2);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(dockingPosition("left", {0, 1}, &problems), 0.5);
  EXPECT_EQ(dockingPosition("7", {0, 1}, &problems), 1);
  EXPECT_EQ(problems.size(), 2u);
}

TEST(ToolbarStoredTexts, PinStateText) {
  struct Case {
    const char* text;
    bool pin;
    // Empty text, "null" and an object without the key mean unpinned and are no error. Any other
    // shape is an error and still leaves pin false, so "true" in quotes or 1 never pins the
    // toolbar.
    bool error;
  } cases[] = {
      {"", false, false},          {R"({"pin":true})", true, false}, {R"({"pin":false})", false, false},
      {R"({})", false, false},     {"null", false, false},           {R"(["pin"])", false, true},
      {R"({"pin":"true"})", false, true}, {R"({"pin":1})", false, true}, {"{pin", false, true}, {"true", false, true},
  };
  for (const auto& c : cases) {
    auto s = parseToolbarStateText(c.text);
    EXPECT_EQ(s.pin, c.pin) << c.text;
    EXPECT_EQ(s.error.has_value(), c.error) << c.text;
  }
  EXPECT_EQ(toolbarStateText(true), R"({"pin":true})");
  EXPECT_EQ(toolbarStateText(false), R"({"pin":false})");
}

TEST(CustomScale, PercentParsingAndSliderMapping) {
  struct Parse {
    std::optional<std::string> text;
    // The text must be a whole number, though blanks around it and a plus sign are accepted.
    // Numbers are clamped to 5 to 1000, while text that is no such number gives 100. The largest
    // 64-bit integer still parses and becomes 1000; the longer row of nines overflows and becomes
    // 100.
    int percent;
  } parses[] = {{std::nullopt, 100}, {"", 100},   {"abc", 100}, {"150", 150},  {"3", 5},  {"5000", 1000},
                {" 42 ", 42},        {"+7", 7},   {"-1", 5},    {"12.5", 100}, {"99999999999999999999", 100},
                {"9223372036854775807", 1000}};
  for (const auto& p : parses) EXPECT_EQ(parseCustomScalePercent(p.text), p.percent) << p.text.value_or("<absent>");
  EXPECT_EQ(percentToScale(250), 2.5);
  EXPECT_EQ(percentToScale(1), 0.05);

  EXPECT_EQ(customScalePercentToPos(5), 0);
  // 100 % lies at one third of the slider, leaving 95 steps below it and 900 above. The comparison
  // is exact because snapping returns this same value.
  EXPECT_EQ(customScalePercentToPos(100), 1.0 / 3);
  EXPECT_DOUBLE_EQ(customScalePercentToPos(1000), 1);
  EXPECT_EQ(customScalePosToPercent(0), 5);
  EXPECT_EQ(customScalePosToPercent(-3), 5);
  EXPECT_EQ(customScalePosToPercent(1), 1000);
  EXPECT_EQ(customScalePosToPercent(1.0 / 3), 100);
  // Each whole percent must survive the way to a position and back, otherwise reopening the slider
  // could change a stored scale.
  for (int p = 5; p <= 1000; ++p) ASSERT_EQ(customScalePosToPercent(customScalePercentToPos(p)), p);
  // Snapping: within 0.006 of one third (inclusive) lands on exactly 100 %.
  EXPECT_EQ(customScaleSnapPos(1.0 / 3 + 0.0059), 1.0 / 3);
  EXPECT_EQ(customScaleSnapPos(0.3393), 1.0 / 3);
  EXPECT_EQ(customScaleSnapPos(1.0 / 3 - 0.0059), 1.0 / 3);
  EXPECT_NE(customScaleSnapPos(1.0 / 3 + 0.0061), 1.0 / 3);
  EXPECT_EQ(customScaleSnapPos(-0.5), 0);
  EXPECT_EQ(customScaleSnapPos(1.5), 1);
}

}  // namespace
}  // namespace korvane
