// The hardware-codec record: which hardware encoders and decoders the machine
// offers, as another process found them and sent them over IPC; its two JSON forms,
// its record file and the in-memory copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hwcodec {

enum class CodecFormat : std::int32_t { H264, H265, VP8, VP9, AV1 };

// FFmpeg's hardware device types, in FFmpeg's order.
enum class HwDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE, AV_HWDEVICE_TYPE_VDPAU, AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_VAAPI,
  AV_HWDEVICE_TYPE_DXVA2, AV_HWDEVICE_TYPE_QSV, AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
  AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_DRM, AV_HWDEVICE_TYPE_OPENCL,
  AV_HWDEVICE_TYPE_MEDIACODEC, AV_HWDEVICE_TYPE_VULKAN,
};

std::string_view format_name(CodecFormat f);
std::string_view device_name(HwDeviceType d);

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never in the JSON form
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;

  // The compact form, without white space.
  static std::string to_json(const HwCodecConfig& record);
  // The record file's form: two spaces per level, ": " after member names.
  static std::string to_pretty_json(const HwCodecConfig& record);
  // Either form, objects or arrays; none for any text that breaks the rules.
  static std::optional<HwCodecConfig> from_json(std::string_view text);
  // Stores the record read from `text` (the empty one when unreadable): record file,
  // cache, then the received flag.
  static void save(std::string text);
  static std::optional<HwCodecConfig> load_cached();
};

// The record file's TOML text: one key, `config`, the pretty form as a multi-line
// literal string (a basic string when the text holds ''').
std::string record_file_text(const HwCodecConfig& record);

bool config_received();

}  // namespace hwcodec
