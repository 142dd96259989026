// The small readers of the remote toolbar's stored texts: positions and bounds along an
// edge, the custom scale percent, the toolbar's pin state. Whatever the text, a position
// lies within its bounds, the bounds within [0, 1] and in order, a percent within 5..1000,
// and a number's own text reads back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/decimal_text.hpp"
#include "desktop/widgets/toolbar_docking.hpp"
#include "models/session_model/custom_scale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Three texts out of one: split at the first two NUL bytes.
  const auto a = text.find('\0');
  const std::string first = text.substr(0, a);
  const std::string second = a == std::string::npos ? "" : text.substr(a + 1, text.find('\0', a + 1) - a - 1);
  const std::string third =
      a == std::string::npos || text.find('\0', a + 1) == std::string::npos ? "" : text.substr(text.find('\0', a + 1) + 1);

  if (auto v = korvane::parseDecimal(first)) {
    if (!std::isfinite(*v)) std::abort();
    auto back = korvane::parseDecimal(korvane::decimalText(*v));
    if (!back || *back != *v) std::abort();
  }
  auto b = korvane::dockingBounds(first, second);
  if (!(b.lower >= 0 && b.lower <= b.upper && b.upper <= 1)) std::abort();
  for (auto edge : {korvane::ToolbarEdge::top, korvane::ToolbarEdge::left}) {
    auto bounds = korvane::fractionBoundsForEdge(edge, b.lower, b.upper);
    const std::string raw = korvane::toolbarRawFraction(edge, edge == korvane::ToolbarEdge::left, third, first);
    const double f = korvane::dockingPosition(raw, bounds);
    if (!(f >= bounds.first && f <= bounds.second)) std::abort();
    auto al = korvane::alignmentForEdge(edge, f);
    if (!std::isfinite(al.x()) || !std::isfinite(al.y())) std::abort();
  }
  const int percent = korvane::parseCustomScalePercent(first);
  if (percent < korvane::kCustomScaleMin || percent > korvane::kCustomScaleMax) std::abort();
  if (korvane::customScalePosToPercent(korvane::customScalePercentToPos(percent)) != percent) std::abort();
  if (auto v = korvane::parseDecimal(second)) {
    const int p = korvane::customScalePosToPercent(korvane::customScaleSnapPos(*v));
    if (p < korvane::kCustomScaleMin || p > korvane::kCustomScaleMax) std::abort();
  }
  auto state = korvane::parseToolbarStateText(first);
  if (state.error && state.pin) std::abort();
  if (!state.error && korvane::parseToolbarStateText(korvane::toolbarStateText(state.pin)).pin != state.pin)
    std::abort();
  return 0;
}
