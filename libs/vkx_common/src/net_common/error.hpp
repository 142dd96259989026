// The failure model of the network layer: byte-level operations fail with an
// IoError (a kind and a fixed text); higher operations fail with an Error that
// carries a display text, into which I/O, module and system errors convert.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "net_common/result.hpp"

namespace net {

enum class IoKind { InvalidInput, InvalidData, TimedOut, Other };

std::string_view io_kind_name(IoKind kind);  // "invalid input", ...

// The runtime's time-out error text.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// A system error's text with its number ("Connection refused (os error 111)"); other
// categories give their own message.
std::string system_text(const std::error_code& ec);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  static IoError timed_out() { return {IoKind::TimedOut, std::string(kDeadlineElapsed)}; }
  static IoError from_system(const std::error_code& ec);
  friend bool operator==(const IoError&, const IoError&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const IoError& io) : text_(io.text) {}  // NOLINT: every I/O error is an Error
  static Error from_system(const std::error_code& ec) { return Error(system_text(ec)); }
  static Error timed_out() { return Error(std::string(kDeadlineElapsed)); }

  const std::string& text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

using IoStatus = Status<IoError>;
template <class T>
using IoResult = Result<T, IoError>;

}  // namespace net
