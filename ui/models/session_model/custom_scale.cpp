/*
 * Reads a session's stored percent as a bounded scale factor and converts between percent and
 * slider position. Numbers out of range are pulled to the nearest limit, while unreadable text
 * gives the default. The two slider conversions are inverse up to rounding and use two straight
 * segments that meet at one third.
 */
#include "models/session_model/custom_scale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "models/native_model/platform_ffi.hpp"

namespace korvane {

int clampCustomScalePercent(int64_t p) {
  return static_cast<int>(std::clamp<int64_t>(p, kCustomScaleMin, kCustomScaleMax));
}

int parseCustomScalePercent(const std::optional<std::string>& text) {
  if (!text) return kCustomScaleDefault;
  std::string_view t(*text);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  // std::from_chars takes a minus but no plus, so one plus is removed by hand; a second makes the
  // text invalid.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return kCustomScaleDefault;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // A number too large for 64 bits gives the default 100, whereas "5000" parses and is clamped to
  // 1000.
  if (ec != std::errc() || end != t.data() + t.size()) return kCustomScaleDefault;
  return clampCustomScalePercent(v);
}

double percentToScale(int64_t p) { return static_cast<double>(clampCustomScalePercent(p)) / 100.0; }

QCoro::Task<int> getSessionCustomScalePercent(PlatformFFI& core, QUuid sessionId) {
  auto pending = core.ffiBind().sessionGetVantileOption(sessionId);
  auto text = co_await pending;
  co_return parseCustomScalePercent(text);
}

QCoro::Task<double> getSessionCustomScale(PlatformFFI& core, QUuid sessionId) {
  auto task = getSessionCustomScalePercent(core, sessionId);
  int percent = co_await task;
  co_return percentToScale(percent);
}

double customScalePercentToPos(int64_t percent) {
  const double p = clampCustomScalePercent(percent);
  const double third = kCustomScaleOneThird;
  // For 550 this gives 1/3 + 450 / 900 * 2/3 = 2/3, and customScalePosToPercent turns 2/3 back
  // into 550.
  if (p > 100) return third + (p - 100) / 900 * (1 - third);
  return (p - 5) / 95 * third;
}

int customScalePosToPercent(double position) {
  // NaN must be caught here, since it fails both comparisons and would reach the integer cast
  // below.
  if (std::isnan(position) || position <= 0) return kCustomScaleMin;
  if (position >= 1) return kCustomScaleMax;
  const double third = kCustomScaleOneThird;
  const double v = position > third ? 100 + (position - third) / (1 - third) * 900 : 5 + position / third * 95;
  return clampCustomScalePercent(static_cast<int64_t>(std::round(v)));
}

double customScaleSnapPos(double position) {
  if (std::isnan(position)) return 0;
  if (std::abs(position - kCustomScaleOneThird) <= kCustomScaleSnap) return kCustomScaleOneThird;
  return std::clamp(position, 0.0, 1.0);
}

}  // namespace korvane
