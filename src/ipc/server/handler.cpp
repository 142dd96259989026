/*
 * Turns one decoded IPC message into a read or change of the configuration, or a call on a hook
 * service, and sends any answer through the Replier. handle picks an arm by the variant's index;
 * where a message can both ask and set, an absent payload asks and a present one sets. Changes to
 * options run in a fixed order: snapshot the old values, write the new ones, reply, then compare
 * and start the follow-up work. The values kept here across messages are the sleeper, the two
 * input times and the deployment flag.
 */
#include "ipc/server/handler.hpp"

#include "common/api_server.hpp"
#include "config/config.hpp"
#include "config/rendezvous.hpp"
#include "config/temporary_password.hpp"
#include "config/trusted_devices.hpp"
#include "ipc/hooks/services.hpp"
#include "log/log.hpp"
#include "platform/root.hpp"
#include "text/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zidizezaro::ipc";

// The caller names the record type because the payload alone cannot pick it: SystemInfo and
// SwitchSidesRequest are both built from a string below.
template <class K>
Data make(typename K::payload_type c) {
  K k;
  k.c = std::move(c);
  return Data(std::move(k));
}

// A failed reply is noted with the position of the arm that sends it. The call site comes
// from the builtins behind std::source_location: clang 14 (the fuzz build) has those but
// not the class.
asio::awaitable<void> reply(Replier& out, const Data& data, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE()) {
  // A failed send is logged and not passed on, so the steps after a reply still run when the
  // client has already gone. change_options relies on this to apply its side effects.
  auto sent = co_await out.send(data);
  if (!sent) KLOG_DEBUG(kTarget, "{}", noted_error(sent.error(), file, line));
}

// Built on first use and not locked, so a replacement has to be set before handlers run on another
// thread.
Sleeper& sleeper_slot() {
  static Sleeper s;
  return s;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // An empty std::function tests false, which selects the real timer.
  if (auto& s = sleeper_slot()) {
    co_await s(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Text that is not valid UTF-8 becomes an empty string, so such a path shows as a blank in the
// SystemInfo reply.
std::string path_text(const std::filesystem::path& p) {
  const std::string s = p.string();
  return text::utf8::valid(s) ? s : std::string();
}

// The comma goes before each element but the first: {"a", "b"} gives "a,b", and an empty list
// gives "".
std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

bool has_custom_app_name() { return config::PRODUCT_NAME.get() != "Korvane"; }

// Answers the query form of a Config message. The result is nullopt both for an unknown name and
// for a known one whose value is held back, so the client cannot tell the two apart.
std::optional<std::string> config_value(const std::string& name) {
  using config::Config;
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "hide_cm") {
    // The answer is held back only when the server flag is off and the product name is the
    // built-in one; either condition alone is enough to get "true" or "false".
    if (!hooks::reachability().server_flag() && !has_custom_app_name()) return std::nullopt;
    return password_security::hide_connection_window() ? "true" : "false";
  }
  if (name == "unlock-pin") return Config::get_unlock_pin();
  if (name == "fingerprint") {
    // Writing a new id clears the confirmation, so this query goes back to no value until the key
    // is confirmed again.
    if (!Config::get_key_confirmed()) return std::nullopt;
    return fingerprint_text(Config::get_key_pair().second);
  }
  if (name == "trusted-devices") return Config::get_trusted_devices_json();
  if (name == "voice-call-input") return hooks::audio().voice_call_input_device();
  // The current server comes first and then the whole list, so it can appear twice: server "a"
  // with list "a", "b" gives "a,a,b". A reader has to split at the first comma.
  if (name == "rendezvous_server") return Config::get_rendezvous_server() + "," + join(Config::get_rendezvous_servers());
  if (name == "rendezvous_servers") return join(Config::get_rendezvous_servers());
  if (name == "temporary-password") return password_security::temporary_password();
  if (name == "permanent-password-set") return Config::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return Config::uses_preset_password() ? "Y" : "N";
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_password_storage();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

// Carries out the write form of a Config message. Only "permanent-password" is answered; other
// names are written without a reply. The early returns skip the closing log line, so "updated" is
// logged only for writes that went through this function's checks.
asio::awaitable<void> set_config_value(Replier& out, const std::string& name, const std::string& value) {
  using config::Config;
  if (name == "id") {
    if (value.empty()) {
      KLOG_WARN(kTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    // Cleared before the id is stored, so the new id is not seen together with the confirmation
    // that belonged to the old one.
    Config::set_key_confirmed(false);
    Config::set_id(value);
  } else if (name == "salt") {
    Config::set_salt(value);
  } else if (name == "unlock-pin") {
    Config::set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    hooks::audio().audio_restart(value, true);
  } else if (name == "temporary-password") {
    // The value sent is not used; the write only triggers the update.
    password_security::update_temporary_password();
  } else if (name == "permanent-password") {
    bool changed = false;
    if (config::is_permanent_password_locked())
      KLOG_WARN(kTarget, "Changing permanent password is disabled");
    else
      changed = Config::set_permanent_password(value);
    // Sent in both outcomes. "N" covers a locked password as well as one that
    // set_permanent_password did not change.
    co_await reply(out, make<data::Config>({name, std::string(changed ? "Y" : "N")}));
    if (!changed) co_return;
  } else {
    co_return;
  }
  KLOG_INFO(kTarget, "{} updated", name);
}

asio::awaitable<void> change_options(Replier& out, StringMap map) {
  // This and the UDP state must be read before set_options, or the later comparisons would see new
  // values on both sides and find no change.
  auto snapshot = OptionSnapshot::capture();
  const bool was_udp_usable = config::Config::may_use_udp();
  // Runs only if the key is in the map, and has to come before the map is moved into set_options.
  if (auto it = map.find("privacy-mode-impl-key"); it != map.end()) hooks::privacy_mode().switch_privacy_impl(it->second);
  config::Config::set_options(std::move(map));
  // An empty Options message acknowledges the write. It goes out before the follow-up work, so the
  // client does not wait for the NAT test or a restart request.
  co_await reply(out, make<data::Options>(std::nullopt));
  hooks::reachability().start_nat_test(was_udp_usable);
  apply_option_side_effects(std::move(snapshot));
}

// An empty proxy removes the stored setting instead of saving a blank one. The UDP state is taken
// before the write because the NAT test needs the earlier value. No reply is sent.
void change_socks(Socks5Server setting) {
  const bool was_udp_usable = config::Config::may_use_udp();
  if (setting.proxy.empty())
    config::Config::set_socks(std::nullopt);
  else
    config::Config::set_socks(std::move(setting));
  hooks::reachability().request_restart();
  KLOG_INFO(kTarget, "socks updated");
  hooks::reachability().start_nat_test(was_udp_usable);
}

// Both records are stored before the snapshot is compared, so a change in either one is seen and a
// single pass starts the follow-up work.
asio::awaitable<void> sync_config(Replier& out, std::pair<config::Config, config::Config2> records) {
  auto snapshot = OptionSnapshot::capture();
  config::Config::set(std::move(records.first));
  config::Config2::set(std::move(records.second));
  co_await reply(out, make<data::SyncConfig>(std::nullopt));
  apply_option_side_effects(std::move(snapshot));
}

// Shuts the process down and does not return, as exit_process is noreturn. Held keys are released
// first, while the process can still do so. Only the main process goes through the relaunch; the
// others go straight to the exit.
asio::awaitable<void> close_sequence() {
  KLOG_INFO(kTarget, "Receive close message");
  auto& process = hooks::process();
  hooks::input().fix_key_down_timeout_at_exit();
  if (process.is_server()) hooks::privacy_mode().turn_off_privacy(0);
  if (process.is_main()) {
    const std::string main_socket = config::ipc_path("");
    // With the socket file gone, new clients can no longer reach this process by that path during
    // the pauses before it exits.
    if (!main_socket.empty()) ::unlink(main_socket.c_str());
    co_await sleep_for(std::chrono::milliseconds(1500));
    process.relaunch_application(platform::rooted("/Applications/" + config::PRODUCT_NAME.get() + ".app"));
    co_await sleep_for(std::chrono::milliseconds(300));
    process.quit_app();
  }
  // Gives 255, the status a parent would see for exit(-1).
  process.exit_process(-1 & 0xff);
}

// The mask lets callers pass a whole byte for its low digit: 0xa7 gives "7", and 0xa7 >> 4 gives
// "a". The view points into a string literal, so it stays valid after the call.
std::string_view hex_digit(unsigned v) { return std::string_view("0123456789abcdef").substr(v & 15, 1); }

}  // namespace

void set_sleeper(Sleeper sleeper) { sleeper_slot() = std::move(sleeper); }

// A function-local static is initialised once even when several threads arrive together; the two
// accessors below work the same way.
std::atomic<std::int64_t>& last_click_time() {
  static std::atomic<std::int64_t> v{0};
  return v;
}
std::atomic<std::int64_t>& last_mouse_move_time() {
  static std::atomic<std::int64_t> v{0};
  return v;
}
std::atomic<bool>& deployment_flag() {
  static std::atomic<bool> v{false};
  return v;
}

std::string noted_error(std::string_view error, std::string_view file, int line) {
  return fmt::format("{}, {}, {}:{}", error, kTarget, file, line);
}

// The space is written before a digit, not after a group, so the text has no trailing space. The
// bytes 12 ab cd give "12ab cd", and an empty key gives "".
std::string fingerprint_text(const Bytes& public_key) {
  std::string out;
  std::size_t digits = 0;
  for (auto b : public_key) {
    for (unsigned nibble : {static_cast<unsigned>(b >> 4), static_cast<unsigned>(b)}) {
      if (digits > 0 && digits % 4 == 0) out += ' ';
      out += hex_digit(nibble);
      ++digits;
    }
  }
  return out;
}

// Strips the wrapping by exact length: 45 is the 9-character prefix plus 36, and 38 is two braces
// plus 36. The prefix must be in lower case. What is left must have 36 or 32 characters. The
// version and variant digits are not checked.
std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Comparing the two flags rejects both a missing hyphen at these four places and a hyphen
      // anywhere else, which leaves exactly 32 digits.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = digits[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    // These positions count digits, not output characters, so the hyphens land at 8, 13, 18 and 23
    // of the result.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version digit to 4 and, on the next line, the top two bits of byte 8 to binary 10, as
  // a random UUID requires. A byte of 0xff becomes 0x4f here and 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_digit(b[i] >> 4);
    out += hex_digit(b[i]);
  }
  return out;
}

// An option whose change needs follow-up work has to be read here and also compared in
// apply_option_side_effects; doing only one of the two has no effect.
OptionSnapshot OptionSnapshot::capture() {
  using config::Config;
  OptionSnapshot s;
  s.stop_service = Config::get_option("stop-service");
  s.audio_input = Config::get_option("audio-input");
  s.voice_call_input = Config::get_option("voice-call-input");
  s.allow_websocket = Config::get_option("allow-websocket");
  s.disable_udp = Config::get_option("disable-udp");
  s.allow_insecure_tls_fallback = Config::get_option("allow-insecure-tls-fallback");
  s.api_server = Config::get_option("api-server");
  s.rendezvous_servers = Config::get_rendezvous_servers();
  return s;
}

void apply_option_side_effects(OptionSnapshot before) {
  const OptionSnapshot now = OptionSnapshot::capture();
  bool restart = false;
  // The cache is cleared before the restart is requested, so the new connection does not start
  // from the old TLS choice. The other comparisons are skipped because a restart is already
  // certain.
  if (before.allow_insecure_tls_fallback != now.allow_insecure_tls_fallback) {
    hooks::reachability().clear_tls_backend_cache();
    restart = true;
  } else {
    restart = before.stop_service != now.stop_service || before.rendezvous_servers != now.rendezvous_servers ||
              before.allow_websocket != now.allow_websocket || before.disable_udp != now.disable_udp ||
              before.api_server != now.api_server;
  }
  if (restart) hooks::reachability().request_restart();
  // The audio checks do not depend on the restart decision, so one change of options can trigger a
  // restart request and both audio calls.
  if (before.audio_input != now.audio_input) hooks::audio().audio_restart_flag();
  if (before.voice_call_input != now.voice_call_input) hooks::audio().audio_restart(now.voice_call_input, true);
}

// The message is taken by value and lives in the coroutine frame, so the arms can move payloads
// out of it, and references into it stay valid across a co_await. The Replier is only referenced
// and must outlive the call.
asio::awaitable<void> handle(Data message, Replier& out) {
  using config::Config;
  auto& reach = hooks::reachability();
  switch (message.index()) {
    case data::SystemInfo::index: {
      const std::string text =
          fmt::format("log_path: {}, config: {}, username: {}", path_text(config::log_dir()),
                      path_text(config::config_file_path("")), hooks::sessions().active_username());
      co_await reply(out, make<data::SystemInfo>(text));
      break;
    }
    case data::ClickTime::index:
      co_await reply(out, make<data::ClickTime>(last_click_time().load()));
      break;
    case data::MouseMoveTime::index:
      co_await reply(out, make<data::MouseMoveTime>(last_mouse_move_time().load()));
      break;
    case data::Close::index:
      co_await close_sequence();
      break;
    case data::OnlineStatus::index:
      co_await reply(out, make<data::OnlineStatus>(std::pair(Config::server_latency_state(), Config::get_key_confirmed())));
      break;
    case data::Config::index: {
      auto& [name, value] = std::get<data::Config>(message).c;
      if (!value)
        co_await reply(out, make<data::Config>({name, config_value(name)}));
      else
        co_await set_config_value(out, name, *value);
      break;
    }
    case data::Options::index: {
      auto& map = std::get<data::Options>(message).c;
      if (!map)
        co_await reply(out, make<data::Options>(Config::get_options()));
      else
        co_await change_options(out, std::move(*map));
      break;
    }
    case data::NatType::index:
      co_await reply(out, make<data::NatType>(Config::get_nat_type()));
      break;
    case data::ConfirmedKey::index:
      // A message that already carries a payload is ignored. The reply holds no pair while the key
      // is unconfirmed.
      if (!std::get<data::ConfirmedKey>(message).c) {
        std::optional<std::pair<Bytes, Bytes>> pair;
        if (Config::get_key_confirmed()) pair = Config::get_key_pair();
        co_await reply(out, make<data::ConfirmedKey>(std::move(pair)));
      }
      break;
    case data::Socks::index: {
      auto& setting = std::get<data::Socks>(message).c;
      if (!setting)
        co_await reply(out, make<data::Socks>(Config::get_socks()));
      else
        change_socks(std::move(*setting));
      break;
    }
    case data::SyncConfig::index: {
      auto& pair = std::get<data::SyncConfig>(message).c;
      if (!pair)
        co_await reply(out, make<data::SyncConfig>(std::pair(config::Config::get(), config::Config2::get())));
      else
        co_await sync_config(out, std::move(*pair));
      break;
    }
    case data::TestRendezvousServer::index:
      reach.test_rendezvous_server();
      break;
    case data::Deployed::index:
      // Cleared before the restart is requested, so the work that follows the restart finds the
      // flag already down.
      deployment_flag() = false;
      reach.request_restart();
      break;
    case data::SwitchSidesRequest::index: {
      const std::string peer = std::get<data::SwitchSidesRequest>(message).c;
      const std::string uuid = new_uuid_v4();
      // The grant is recorded and registered before the uuid is sent, so it already exists when
      // the client starts to use it.
      hooks::switch_sides().remember_switch_sides_uuid(peer, uuid);
      reach.register_switch_grant(uuid);
      co_await reply(out, make<data::SwitchSidesRequest>(uuid));
      break;
    }
    case data::SwitchSidesUuid::index: {
      auto& [peer, text, action, result] = std::get<data::SwitchSidesUuid>(message).c;
      // A filled result marks an answer, not a question, so it is dropped.
      if (result) break;
      const auto parsed = parse_uuid(text);
      // The service is called even for text that did not parse, with an absent uuid, and the
      // second operand then forces the answer to false. The reply returns the text as it was sent,
      // not the normalised form.
      const bool ok = hooks::switch_sides().check_switch_sides_uuid(parsed, action, peer) && parsed.has_value();
      co_await reply(out, make<data::SwitchSidesUuid>({peer, text, action, ok}));
      break;
    }
    case data::CheckHwcodec::index:
      reach.start_hwcodec_probe();
      break;
    case data::VideoConnCount::index:
      if (!std::get<data::VideoConnCount>(message).c)
        co_await reply(out, make<data::VideoConnCount>(hooks::connections().video_conn_count()));
      break;
    case data::WaylandScreencastRestoreToken::index: {
      auto& [key, command] = std::get<data::WaylandScreencastRestoreToken>(message).c;
      // A command other than "get" or "clear" gets no reply.
      if (command == "get") {
        co_await reply(out, make<data::WaylandScreencastRestoreToken>({key, common::option_or_default(key)}));
      } else if (command == "clear") {
        config::LocalConfig::set_option(key, "");
        co_await reply(out, make<data::WaylandScreencastRestoreToken>({key, ""}));
      }
      break;
    }
    case data::HwCodecConfig::index: {
      auto& text = std::get<data::HwCodecConfig>(message).c;
      if (text) {
        reach.save_hwcodec_config(*text);
        break;
      }
      std::optional<std::string> answer;
      // There are three answers: absent when nothing is cached, an empty string when the cached
      // configuration could not be written as JSON, and otherwise the JSON itself.
      if (auto cached = reach.cached_hwcodec_json()) answer = cached->ok() ? cached->value() : std::string();
      co_await reply(out, make<data::HwCodecConfig>(std::move(answer)));
      break;
    }
    case data::RemoveTrustedDevices::index:
      Config::remove_trusted_devices(std::get<data::RemoveTrustedDevices>(message).c);
      break;
    case data::ClearTrustedDevices::index:
      Config::set_trusted_devices({});
      break;
    case data::ControllingSessionCount::index:
      // The number sent replaces the stored one and is not added to it, so the sender has to
      // report a total.
      hooks::controlling_session_count() = std::get<data::ControllingSessionCount>(message).c;
      break;
    case data::SocksWs::index:
      if (!std::get<data::SocksWs>(message).c)
        co_await reply(out, make<data::SocksWs>(std::pair(Config::get_socks(), Config::get_option("allow-websocket"))));
      break;
    case data::HasNoActiveConns::index:
      if (!std::get<data::HasNoActiveConns>(message).c)
        co_await reply(out, make<data::HasNoActiveConns>(hooks::connections().no_active_conns()));
      break;
    case data::ControlPermissionsRemoteModify::index:
      co_await reply(out, make<data::ControlPermissionsRemoteModify>(hooks::connections().control_permissions_remote_modify()));
      break;
    default:  // kinds without an arm, InstallOption among them
      break;
  }
}

}  // namespace ipc
