// The probe's child side: the program started with "--check-hwcodec-config" asks the
// platform for its hardware codecs, sends the record it builds from the answer to the
// user's main channel and ends.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pixtrell/common/hwcodec/hwcodec.hpp"

namespace hwcodec {

// How long the child waits to reach the main channel and to hand over the record;
// together far below the parent's 30 seconds.
inline constexpr std::uint64_t kCheckConnectLimitMs = 3000;

// The platform's answer: the usable hardware encoders and decoders, and the number
// the platform gives this set of codecs (carried as the record's signature).
struct PlatformCodecs {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> encoders;
  std::vector<CodecInfo> decoders;
};
using CodecDetector = std::function<PlatformCodecs()>;

// This machine has no hardware codec interface: the default detector answers none.
// Returns the detector that was in place.
CodecDetector set_codec_detector(CodecDetector detector);

// The record of what the detector answers.
HwCodecConfig detect_hwcodec_config();

// The whole child: detects, sends the compact form as a HwCodecConfig message on the
// main channel (the empty record too, so the receiver knows the probe ran) and
// returns the exit status: 0 once the record was handed over, 1 when the channel
// could not be reached or the message not sent.
int check_hwcodec_config();

}  // namespace hwcodec
