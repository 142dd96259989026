// Configuration and security calls answered from this process's configuration store:
// peer options, the common channel, start-up and environment, application texts, the
// language and theme broadcasts, identity and its polled change, servers and proxy,
// passwords, the unlock PIN, second factors and trusted devices.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <config/config.hpp>
#include <config/identity.hpp>
#include <config/machine_seal.hpp>
#include <config/permanent_password.hpp>
#include <config/temporary_password.hpp>
#include <config/testing.hpp>
#include <config/trusted_devices.hpp>
#include <password_security/password_security.hpp>
#include <text/utf8.hpp>

#include "config_calls.hpp"
#include "session.hpp"

namespace standin {

namespace {

namespace ps = password_security;

// Throws when the argument is missing or is not a text, so the handlers below need no check of
// their own. The result is a reference into args and is valid only as long as args is.
const std::string& arg(const json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

// Text that is not valid UTF-8 comes back unchanged, outer spaces included, so a caller that cares
// must check validity itself.
std::string trimmed(const std::string& s) {
  if (!text::utf8::valid(s)) return s;
  return std::string(text::utf8::trim_space(s));
}

// ---- state of this process beyond the store ----------------------------------------

struct ProcessState {
  // Guards every field below. The handlers drop it before they write to the configuration store
  // and take it again to record the result.
  std::mutex m;
  std::string device_id, device_name;
  // Peer id, then option key, then value. An empty value is never kept: setting one erases the
  // key, and a missing key reads as "".
  std::map<std::string, std::map<std::string, std::string>> peer_vantile;
  // The last number handed out. It is raised before use, so the first job after a reset is "1".
  int64_t transfer_job = 0;
  // The ID change: " " while it runs, then "" or the failure text.
  std::string id_status;
  // Status reads still to be answered with " " before the pending ID is decided.
  int id_polls_left = 0;
  // The requested ID, already trimmed but not yet checked. Its form is judged only when the polls
  // have run out.
  std::string id_pending;
  std::string pending_2fa;  // Base32 secret offered by main_generate2fa
};
ProcessState g_state;

// ---- second factor (RFC 6238 with the defaults: SHA-1, 30 s, 6 digits) -----------------

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Strict decoding: lower case, spaces and "=" padding are outside the alphabet and give no result.
// Bits left over at the end that do not fill a byte are dropped. For example "MY" is 12 and 24,
// ten bits with the value 408; 408 >> 2 gives the byte 102, and two bits are left over.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view s) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : s) {
    auto pos = kBase32.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Old bits are not masked off: they move up and fall out of the 32-bit buffer, and the cast to
    // uint8_t below cuts off those already written. At most 12 bits are pending at any time.
    buffer = (buffer << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // An empty text, or a single character with its 5 bits, is no key. has_valid_2fa relies on this
  // to answer false when the option holds nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

// The one-time code for a single time step: the step number is signed with the key and six decimal
// digits are cut from the MAC.
std::string totp_at(const std::vector<uint8_t>& key, int64_t step) {
  uint8_t counter[8];
  // The counter is big-endian, so it is filled from the last byte backwards while step is shifted
  // down.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<uint8_t>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &len);
  // The low four bits of the last byte give an offset of 0 to 15. The four bytes read from there
  // end at index 18 at the latest, inside the 20 bytes of a SHA-1 MAC.
  int offset = mac[len - 1] & 0x0f;
  // The mask clears the top bit, which leaves a 31-bit number that reads the same signed or
  // unsigned.
  uint32_t code = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (mac[offset + 1] << 16) |
                  (mac[offset + 2] << 8) | mac[offset + 3];
  std::string digits = std::to_string(code % 1000000);
  // Leading zeros belong to the code: 1234 becomes "001234". The remainder has at most six digits,
  // so the padding length cannot go below zero.
  return std::string(6 - digits.size(), '0') + digits;
}

// The code of the current 30-second step or of one step either side (clock skew).
bool totp_matches(const std::string& secret, const std::string& code) {
  auto key = base32_decode(secret);
  // A secret that does not decode matches nothing, and neither does a code of any other length
  // than six.
  if (!key || code.size() != 6) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t step = now / 30;
  bool match = false;
  // At second 59 the step is 1, so the codes of steps 0, 1 and 2 are accepted. All three are
  // computed even after a match.
  for (int64_t s = step - 1; s <= step + 1; ++s) match |= totp_at(*key, s) == code;
  return match;
}

// A secret kept in a general option, sealed; "" when the option holds none.
std::string sealed_option(const std::string& key) {
  // The text counts only when decrypt_text reports that it decrypted the value; anything else in
  // the option reads as "".
  ps::Opened o = ps::decrypt_text(config::Config::get_option(key));
  return o.decrypted ? o.text : std::string();
}

// Judged by whether the stored secret opens and decodes, not by the option merely being non-empty.
bool has_valid_2fa() { return base32_decode(sealed_option("2fa")).has_value(); }

// A bot token has the form "<bot id>:<key>" (digits, then letters, digits, "_" or "-").
bool bot_token_ok(const std::string& token) {
  auto colon = token.find(':');
  // Both sides of the colon must be non-empty: ":abc" and "123:" fail here.
  if (colon == 0 || colon == std::string::npos || colon + 1 == token.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    // The first colon is the only one allowed, because a later one is neither alphanumeric nor "_"
    // or "-". So "123:a_B-9" passes and "123:a:b" fails. The cast is needed because isalnum is
    // undefined for negative char values.
    bool ok = i < colon ? (c >= '0' && c <= '9')
                        : i == colon || std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- identity --------------------------------------------------------------------

// 6 to 16 characters, a letter first, then letters, digits, "_" and "-".
bool id_ok(const std::string& id) {
  // The length is tested first, so id[0] is not read from an empty text.
  if (id.size() < 6 || id.size() > 16 || !std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Lower-case hex with a space after every second byte: 1a, 2b, 3c becomes "1a2b 3c".
std::string hex_groups(const std::vector<uint8_t>& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 2 == 0) out += ' ';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// ---- servers -----------------------------------------------------------------------

// "host" or "host:port" with a port 1..65535; "[v6]" and "[v6]:port" for IPv6.
bool server_syntax_ok(std::string s) {
  // A scheme in front is skipped, whatever it is. The character test that follows then refuses a
  // path, a query or a user part, since "/" is no longer excused by the scheme.
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (s.empty() || s.find_first_of(" \t\r\n/?#@") != std::string::npos) return false;
  std::string host = s, port;
  if (s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:21116" the bracket closes at index 4, the host is "::1" and the rest is ":21116".
    // Whatever follows the bracket must be nothing or a colon with a port.
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = s.rfind(':'); colon != std::string::npos) {
    // The split is at the last colon. If the host still holds a colon, the text is an IPv6 address
    // without brackets, where address and port cannot be told apart, and it is refused. "host:"
    // fails for its empty port.
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (port.empty() || host.find(':') != std::string::npos) return false;
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    // At most five digits and nothing else, so stoi can neither throw nor overflow; 99999 is left
    // to the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    int n = std::stoi(port);
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

}  // namespace

std::string api_server() {
  std::string api = config::Config::get_option("api-server");
  if (!api.empty()) return api;
  std::string rs = config::Config::get_option("custom-rendezvous-server");
  if (rs.empty()) return "";
  std::string host = rs.substr(0, rs.find(':'));
  return "http://" + host + ":21114";
}

namespace {

// ---- the common channel ------------------------------------------------------------

std::string get_common(const std::string& key) {
  constexpr std::string_view kDownload = "download-data-";
  // The rest of the key is the download id: "download-data-3" asks for the state of download "3".
  if (key.starts_with(kDownload)) return download_state(key.substr(kDownload.size()));
  if (key == "permanent-password-set") return config::Config::has_permanent_password() ? "true" : "false";
  if (key == "local-permanent-password-set") {
    auto [storage, salt] = config::Config::get_password_storage();
    // A stored value counts only when it also passes the format check against the length of its
    // salt; a damaged one reads as not set.
    bool set = !storage.empty() && permanent_password::check_storage(storage, salt.size());
    return set ? "true" : "false";
  }
  if (key == "transfer-job-id") {
    std::lock_guard lock(g_state.m);
    return std::to_string(++g_state.transfer_job);
  }
  // The rest describe the machine: the scenario's "common" answers, else "".
  json common = scenario_get("common");
  // Looked up before the printer defaults below, so a scenario can override those. The keys
  // answered further up cannot be overridden.
  if (common.is_object() && common.contains(key) && common[key].is_string()) return common[key];
  if (key == "is-support-printer-driver" || key == "is-printer-installed") return "false";
  return "";
}

// Every open global stream other than the main window's.
int broadcast_to_others(const json& event) {
  // Serialized once and sent to each stream as a text inside [0, text], not as a nested object.
  // The result counts the streams for which post succeeded.
  std::string text = event.dump();
  int delivered = 0;
  for (auto& s : global_streams())
    if (s["app_type"] != "main") delivered += post(s["port"].get<int64_t>(), json::array({0, text})) ? 1 : 0;
  return delivered;
}

// Adapts a function of the arguments alone to the Behaviour signature. The returned optional
// always holds a value, so a JSON null from f is an answer and not an absent one.
template <class F>
Behaviour answer(F f) {
  return [f](const json& a, CallContext&) -> std::optional<json> { return f(a); };
}

}  // namespace

void config_calls_reset() {
  // Stops the running transfers and waits up to 30 seconds for their threads, so this call can
  // block. It comes before the other resets because a transfer reads its proxy from the
  // configuration store.
  http_reset();
  config::testing::wait_for_key_pair_stores();  // a later process reads the stored pair
  config::testing::reset_secret_state();
  std::lock_guard lock(g_state.m);
  g_state.device_id.clear();
  g_state.device_name.clear();
  g_state.peer_vantile.clear();
  g_state.transfer_job = 0;
  g_state.id_status.clear();
  g_state.id_polls_left = 0;
  g_state.id_pending.clear();
  g_state.pending_2fa.clear();
}

void install_config_calls() {
  using config::Config;
  // The JSON null answered by calls that have no result. The handlers capture it by copy, since
  // this local is gone by the time they run.
  auto done = json(nullptr);

  // Options of one stored peer (shared with the sessions' peer options).
  auto peer_get = answer([](const json& a) -> json { return peer_option(arg(a, "id"), arg(a, "key")).value_or(""); });
  // One handler under both names, so the plain and the sync call cannot drift apart.
  register_behaviour("main_get_peer_option", peer_get);
  register_behaviour("main_get_peer_option_sync", peer_get);
  register_behaviour("main_set_peer_option", answer([done](const json& a) -> json {
    set_peer_option(arg(a, "id"), arg(a, "key"), arg(a, "value"));
    return done;
  }));
  register_behaviour("main_get_peer_vantile_option_sync", answer([](const json& a) -> json {
    std::lock_guard lock(g_state.m);
    // The [] adds an empty map for a peer not seen before; the answer is still "".
    auto& p = g_state.peer_vantile[arg(a, "id")];
    auto it = p.find(arg(a, "k"));
    return it == p.end() ? "" : it->second;
  }));
  register_behaviour("main_set_peer_vantile_option_sync", answer([done](const json& a) -> json {
    std::lock_guard lock(g_state.m);
    auto& p = g_state.peer_vantile[arg(a, "id")];
    if (arg(a, "v").empty()) p.erase(arg(a, "k"));
    else p[arg(a, "k")] = arg(a, "v");
    return done;
  }));

  // The common channel.
  auto common = answer([](const json& a) -> json { return get_common(arg(a, "key")); });
  register_behaviour("main_get_common", common);
  register_behaviour("main_get_common_sync", common);
  register_behaviour("main_set_common", answer([done](const json& a) -> json {
    // download_command returns false for a key it does not handle. Such a command has no effect
    // here beyond being counted, and the caller gets the same null answer.
    if (!download_command(arg(a, "key"), arg(a, "value"))) count("common_commands");
    return done;
  }));

  // Start-up, environment and folders.
  register_behaviour("main_device_id", answer([done](const json& a) -> json {
    std::lock_guard lock(g_state.m);
    g_state.device_id = arg(a, "id");
    return done;
  }));
  register_behaviour("main_device_name", answer([done](const json& a) -> json {
    std::lock_guard lock(g_state.m);
    g_state.device_name = arg(a, "name");
    return done;
  }));
  register_behaviour("main_init", answer([done](const json& a) -> json {
    // A custom client configuration handed over here fills the option maps as at start-up.
    json custom = json::parse(arg(a, "customClientConfig"), nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which is no object. Bad
    // input is therefore ignored and the call still succeeds.
    if (custom.is_object()) apply_custom_config(custom);
    return done;
  }));
  register_behaviour("main_get_home_dir", answer([](const json&) -> json {
    auto home = config::home_dir();
    return home ? home->string() : "";
  }));
  register_behaviour("main_get_env", answer([](const json& a) -> json {
    const char* v = std::getenv(arg(a, "key").c_str());
    // An unset variable and an empty one both read as "".
    return v ? v : "";
  }));
  register_behaviour("main_set_env", answer([done](const json& a) -> json {
    const std::string& key = arg(a, "key");
    // setenv refuses an empty name or one with "=", and a NUL would cut the name short at c_str().
    // Such names are skipped without an error to the caller.
    if (!key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos)
      setenv(key.c_str(), arg(a, "value").c_str(), 1);
    return done;
  }));
  register_behaviour("main_uri_prefix_sync", answer([](const json&) -> json {
    std::string name = config::PRODUCT_NAME.get();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + "://";
  }));
  register_behaviour("main_get_error", answer([](const json&) -> json {
    json e = scenario_get("error");
    return e.is_string() ? e : json("");
  }));
  register_behaviour("main_get_software_update_url", answer([done](const json&) -> json {
    json url = scenario_get("software_update_url");
    // The address travels as an event on the main stream; the call itself answers null. An event
    // with an empty url is sent even when the scenario names none.
    push_global(json("main"), json({{"name", "check_software_update_finish"},
                                    {"url", url.is_string() ? url : json("")}}).dump());
    return done;
  }));

  // Application texts, language and theme.
  auto app_name = answer([](const json&) -> json { return config::PRODUCT_NAME.get(); });
  register_behaviour("main_get_app_name", app_name);
  register_behaviour("main_get_app_name_sync", app_name);
  register_behaviour("main_get_version", answer([](const json&) -> json { return KORVANE_VERSION; }));
  register_behaviour("main_get_build_date", answer([](const json&) -> json { return KORVANE_BUILD_DATE; }));
  register_behaviour("main_get_fingerprint", answer([](const json&) -> json {
    return hex_groups(Config::get_key_pair().second);
  }));
  register_behaviour("main_get_license", answer([](const json&) -> json { return ""; }));
  register_behaviour("main_get_langs", answer([](const json&) -> json {
    // A JSON text holding [code, name] pairs. The explicit json::array matters: a bare braced list
    // of such pairs would be taken for an object.
    return json::array({{"en", "English"}, {"de", "Deutsch"}, {"fr", "Français"}, {"es", "Español"},
                        {"it", "Italiano"}, {"ja", "日本語"}, {"zh-cn", "简体中文"}})
        .dump();
  }));
  register_behaviour("main_change_language", answer([done](const json& a) -> json {
    // The main window gets no event, only the other global streams do. The number delivered is
    // ignored.
    broadcast_to_others({{"name", "language"}, {"lang", arg(a, "lang")}});
    return done;
  }));
  register_behaviour("main_change_theme", answer([done](const json& a) -> json {
    broadcast_to_others({{"name", "theme"}, {"dark", arg(a, "dark")}});
    return done;
  }));

  // Device identity and its polled change.
  register_behaviour("main_get_my_id", answer([](const json&) -> json { return Config::get_id(); }));
  register_behaviour("main_get_uuid", answer([](const json&) -> json {
    auto uid = config::machine_uid();
    return ps::base64_encode(uid);
  }));
  register_behaviour("main_change_id", answer([done](const json& a) -> json {
    json polls = scenario_get("change_id_polls");
    std::lock_guard lock(g_state.m);
    // Only records the request; the polls of main_get_async_status carry it out. A new request
    // replaces one that is still pending.
    g_state.id_status.assign(1, ' ');  // running
    g_state.id_pending = trimmed(arg(a, "newId"));
    // The default of 2 means that two polls answer " " and the third decides. With 0, or a
    // negative number raised to 0, the first poll decides.
    g_state.id_polls_left = polls.is_number_integer() ? std::max(polls.get<int>(), 0) : 2;
    return done;
  }));
  register_behaviour("main_get_async_status", answer([](const json&) -> json {
    std::string id;
    {
      std::lock_guard lock(g_state.m);
      // The counter goes down only while a change runs, because the first test short-circuits. A
      // finished result stays and is repeated on later polls; before any change it is "".
      if (g_state.id_status != " " || g_state.id_polls_left-- > 0) return g_state.id_status;
      id = g_state.id_pending;
    }
    json refused = scenario_get("change_id_error");  // what a server would answer
    // The form of the ID is checked before the scripted refusal, so a malformed ID answers
    // "Invalid ID" even when the scenario sets another error. Only an empty status lets the ID be
    // stored.
    std::string status = !id_ok(id) ? "Invalid ID" : refused.is_string() ? refused.get<std::string>() : "";
    if (status.empty()) Config::set_id(id);
    std::lock_guard lock(g_state.m);
    g_state.id_status = status;
    return status;
  }));

  // Servers and proxy.
  register_behaviour("main_get_api_server", answer([](const json&) -> json { return api_server(); }));
  register_behaviour("main_is_using_public_server", answer([](const json&) -> json {
    return Config::get_option("custom-rendezvous-server").empty();
  }));
  register_behaviour("main_test_if_valid_server", answer([](const json& a) -> json {
    const std::string& s = arg(a, "server");
    // An empty address is valid and means that no server is set. "" is the answer for success.
    return s.empty() || server_syntax_ok(s) ? "" : "Invalid server address";
  }));
  register_behaviour("main_get_socks", answer([](const json&) -> json {
    auto s = Config::get_socks();
    // Always an array: proxy, user name and password in that order, or empty when no proxy is set.
    return s ? json::array({s->proxy, s->username, s->password}) : json::array();
  }));
  register_behaviour("main_set_socks", answer([done](const json& a) -> json {
    std::string proxy = trimmed(arg(a, "proxy"));
    // Without a proxy address the whole setting is removed, and any user name or password passed
    // along is dropped.
    if (proxy.empty()) Config::set_socks(std::nullopt);
    else Config::set_socks(config::Socks5Server{proxy, trimmed(arg(a, "username")), trimmed(arg(a, "password"))});
    return done;
  }));
  register_behaviour("main_get_proxy_status", answer([](const json&) -> json {
    return Config::get_socks().has_value();
  }));

  // Passwords and the unlock PIN.
  register_behaviour("main_get_temporary_password", answer([](const json&) -> json {
    return ps::temporary_password();
  }));
  register_behaviour("main_update_temporary_password", answer([done](const json&) -> json {
    ps::update_temporary_password();
    return done;
  }));
  register_behaviour("main_set_permanent_password_with_result", answer([](const json& a) -> json {
    const std::string& pw = arg(a, "password");
    // Validity is tested before the characters are counted. A refused password leaves the stored
    // one as it was.
    if (!text::utf8::valid(pw) || ps::char_count(pw) > ps::SECRET_LIMIT) return false;
    return Config::set_permanent_password(pw);
  }));
  register_behaviour("main_get_unlock_pin", answer([](const json&) -> json { return Config::get_unlock_pin(); }));
  register_behaviour("main_set_unlock_pin", answer([](const json& a) -> json {
    const std::string& pin = arg(a, "pin");
    if (config::is_unlock_pin_disabled()) return "The unlock PIN is disabled";
    if (!text::utf8::valid(pin)) return "Invalid PIN";
    if (ps::char_count(pin) > ps::SECRET_LIMIT) return "Too long";
    Config::set_unlock_pin(pin);
    // Success is judged by reading the PIN back, since a changed PIN is the only proof used here
    // that the store took it. "" means stored, any other text is the reason for the failure.
    return Config::get_unlock_pin() == pin ? "" : "Failed to store the PIN";
  }));
  register_behaviour("main_max_encrypt_len", answer([](const json&) -> json { return ps::SECRET_LIMIT; }));

  // Second factors.
  register_behaviour("main_generate2fa", answer([](const json&) -> json {
    // 32 characters of 5 bits are 160 bits, exactly 20 bytes, so base32_decode leaves nothing
    // over.
    std::string secret = ps::random_text(32, kBase32);
    std::string id = Config::get_id();
    {
      std::lock_guard lock(g_state.m);
      // Only offered so far: the "2fa" option stays untouched until main_verify2fa accepts a code.
      // A second call replaces the offer, and codes for the earlier secret stop matching.
      g_state.pending_2fa = secret;
    }
    std::string product = config::PRODUCT_NAME.get();
    return "otpauth://totp/" + product + ":" + id + "?secret=" + secret + "&issuer=" + product;
  }));
  register_behaviour("main_verify2fa", answer([](const json& a) -> json {
    std::string secret;
    {
      std::lock_guard lock(g_state.m);
      secret = g_state.pending_2fa;
    }
    // A wrong code keeps the offered secret, so the user can try again with the next one. Without
    // an offer every code fails.
    if (secret.empty() || !totp_matches(secret, trimmed(arg(a, "code")))) return false;
    Config::set_option("2fa", ps::encrypt_text(secret, ps::SECRET_LIMIT));
    std::lock_guard lock(g_state.m);
    // Cleared after the secret is stored. Verifying once more answers false until a new secret is
    // generated.
    g_state.pending_2fa.clear();
    return true;
  }));
  register_behaviour("main_has_valid_2fa_sync", answer([](const json&) -> json { return has_valid_2fa(); }));
  register_behaviour("main_verify_bot", answer([](const json& a) -> json {
    std::string token = trimmed(arg(a, "token"));
    if (!bot_token_ok(token) || ps::char_count(token) > ps::SECRET_LIMIT) return "Invalid bot token";
    Config::set_option("bot", ps::encrypt_text(token, ps::SECRET_LIMIT));
    return "";
  }));
  register_behaviour("main_has_valid_bot_sync", answer([](const json&) -> json {
    // The token is opened and its form checked again, so a value that cannot be decrypted counts
    // as no bot.
    return bot_token_ok(sealed_option("bot"));
  }));

  // Trusted devices.
  register_behaviour("main_get_trusted_devices", answer([](const json&) -> json {
    // An empty list is answered as "", not as "[]".
    return Config::get_trusted_devices().empty() ? std::string() : Config::get_trusted_devices_json();
  }));
  register_behaviour("main_remove_trusted_devices", answer([done](const json& a) -> json {
    // The whole list or nothing: a malformed removal list removes no device.
    json list = json::parse(arg(a, "json"), nullptr, false);
    if (!list.is_array()) return done;
    std::vector<config::Bytes> hwids;
    for (auto& h : list) {
      if (!h.is_array()) return done;
      config::Bytes hwid;
      for (auto& b : h) {
        // Compared as 64-bit values before narrowing, so 256 is refused instead of wrapping to 0.
        // [[1,255],[7]] names two devices, while [[1,255],[256]] removes none.
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return done;
        hwid.push_back(static_cast<uint8_t>(b.get<int>()));
      }
      hwids.push_back(std::move(hwid));
    }
    // Reached only when every entry has been converted, which is what makes the removal all or
    // nothing.
    Config::remove_trusted_devices(hwids);
    return done;
  }));
  register_behaviour("main_clear_trusted_devices", answer([done](const json&) -> json {
    Config::set_trusted_devices({});
    return done;
  }));
  // Registers the HTTP request and status calls as well; config_calls_reset clears their state
  // through http_reset.
  install_http_calls();
}

}  // namespace standin
