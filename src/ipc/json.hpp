// Compact JSON writing shared by the message writer and the record writers that
// nest inside messages: no whitespace, exact escapes, shortest floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipc::json {

void write_string(std::string& out, std::string_view text);
// Writes `"key":`.
void write_key(std::string& out, std::string_view key);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
// Shortest decimal that reads back to `v`; null for NaN and the infinities.
void write_f32(std::string& out, float v);
// Array of decimal numbers 0 to 255.
void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes);

}  // namespace ipc::json
