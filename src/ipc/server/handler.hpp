// The one message handler every IPC server connection uses: it reads or changes
// the process's configuration, answers queries on the same connection, and
// starts the follow-up work a settings change needs.
#pragma once

#include "ipc/data.hpp"
#include "ipc/outcome.hpp"

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace ipc {

// Where the handler's answers go (the connection the message came on).
class Replier {
 public:
  virtual ~Replier() = default;
  virtual boost::asio::awaitable<Outcome<void>> send(const Data& data) = 0;
};

// Handles one message; waits only while sending a reply or sleeping in the
// Close arm. A failed reply is noted at debug level and the arm goes on.
boost::asio::awaitable<void> handle(Data message, Replier& out);

// The asynchronous pauses of the Close arm; tests replace them (empty: a real timer).
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
void set_sleeper(Sleeper sleeper);

// The option values whose change has follow-up work, taken before a change.
struct OptionSnapshot {
  std::string stop_service, audio_input, voice_call_input, allow_websocket, disable_udp,
      allow_insecure_tls_fallback, api_server;
  std::vector<std::string> rendezvous_servers;
  static OptionSnapshot capture();
};
// Compares the snapshot with the values now and acts (TLS reset, restart
// request, audio restarts).
void apply_option_side_effects(OptionSnapshot snapshot);

// Process-wide values of the handler. Nothing in the daemon changes the two times.
std::atomic<std::int64_t>& last_click_time();
std::atomic<std::int64_t>& last_mouse_move_time();
std::atomic<bool>& deployment_flag();

// The public key as lower-case hex in groups of four digits.
std::string fingerprint_text(const Bytes& public_key);

// A UUID text in any of the usual forms (hyphenated, 32 digits, braced, "urn:uuid:"),
// as lower-case hyphenated text; nullopt when it does not parse.
std::optional<std::string> parse_uuid(std::string_view text);
std::string new_uuid_v4();

// "error, module path, file:line", the form of errors an operation only notes.
std::string noted_error(std::string_view error, std::string_view file, int line);

}  // namespace ipc
