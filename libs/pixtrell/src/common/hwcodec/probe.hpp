// The hardware-codec probe: a second instance of this program, started with
// "--check-hwcodec-config" at most once per process, polled, killed when it hangs,
// and always reaped. Its result comes back as a HwCodecConfig message, not from here.
#pragma once

#include <chrono>

namespace hwcodec {

inline constexpr const char* kProbeArgument = "--check-hwcodec-config";
inline constexpr int kProbePolls = 30;
inline constexpr std::chrono::milliseconds kProbePollInterval{1000};
inline constexpr std::chrono::milliseconds kProbeReapPause{30};

// Returns at once; starts the probe thread unless "enable-hwcodec" is "N", a record
// was received, or a probe was already started in this process.
void start_hwcodec_probe();
// The probe thread's body. Sleeps go through the platform clock.
void run_hwcodec_probe_child();

}  // namespace hwcodec
