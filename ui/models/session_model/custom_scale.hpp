// The custom view scale of a session: an integer percent from 5 to 1000 (100 by default),
// kept as the session's UI-side option "custom_scale_percent", and the slider's non-linear
// scale that puts 100 % at one third of its length.
#pragma once

#include <QUuid>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class PlatformFFI;

inline constexpr int kCustomScaleMin = 5, kCustomScaleMax = 1000, kCustomScaleDefault = 100;
inline constexpr const char* kCustomScalePercentKey = "custom_scale_percent";
// The slider's place of 100 %, and how near to it a position snaps there.
inline constexpr double kCustomScaleOneThird = 1.0 / 3.0;
inline constexpr double kCustomScaleSnap = 0.006;

int clampCustomScalePercent(int64_t p);
// A decimal integer (blanks around it and a sign allowed), 100 when absent or not one,
// then clamped.
int parseCustomScalePercent(const std::optional<std::string>& text);
double percentToScale(int64_t p);
QCoro::Task<int> getSessionCustomScalePercent(PlatformFFI& core, QUuid sessionId);
// The one reader of the stored scale.
QCoro::Task<double> getSessionCustomScale(PlatformFFI& core, QUuid sessionId);

// The slider's scale: 5 % at 0, 100 % at 1/3, 1000 % at 1.
double customScalePercentToPos(int64_t percent);
int customScalePosToPercent(double position);
// Within 0.006 of 1/3 (inclusive): exactly 1/3; else limited to [0, 1] (0 for a position
// that is not a number).
double customScaleSnapPos(double position);

}  // namespace korvane
