// The instance-wide platformFFI.
#pragma once

#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

// Fetches the PlatformFFI kept by the given UiInstance, so its callers share one object.
inline PlatformFFI& platformFFI(UiInstance& instance) { return instance.single<PlatformFFI>(instance); }

}  // namespace korvane
