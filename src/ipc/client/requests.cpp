/*
 * Runs short request-and-answer exchanges with users' main channels. The options and proxy getters
 * connect to the effective user's channel, store a usable answer in the local config and return
 * it, or else return the local values. The idle check instead visits each GUI user's channel and
 * also verifies which executable serves it. Server credentials are read after connecting and
 * before anything is sent.
 */
#include "ipc/client/requests.hpp"

#include "common/rendezvous_tunnel.hpp"
#include "config/config.hpp"
#include "ipc/auth/peer_check.hpp"
#include "ipc/connection.hpp"
#include "ipc/hooks/services.hpp"
#include "platform/root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace ipc {

namespace asio = boost::asio;

namespace {

// The effective user's main channel, only when its folder is ours and the
// process serving it runs as us; a foreign server's answers are never stored.
asio::awaitable<std::optional<Connection>> connect_own_main_channel() {
  const uid_t euid = ::geteuid();
  struct stat st {};
  const std::string dir = config::ipc_dir(euid, "");
  // lstat does not follow links, so a symlink in place of the folder is refused. The test precedes
  // connect, so a server in a foreign folder is not even contacted.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid) co_return std::nullopt;
  auto conn = co_await connect(kRequestLimitMs, "");
  if (!conn) co_return std::nullopt;
  const auto ids = auth::read_peer_ids(conn->native_handle());
  if (!ids.uid || *ids.uid != euid) co_return std::nullopt;
  co_return std::move(conn.value());
}

// The answer to `request`, or none on any failure.
asio::awaitable<std::optional<Data>> request_answer(Connection& conn, const Data& request) {
  if (!co_await conn.send(request)) co_return std::nullopt;
  auto answer = co_await conn.next_timeout(kRequestLimitMs);
  // Two layers are checked: the receive may fail, or succeed without holding a message.
  if (!answer || !answer.value()) co_return std::nullopt;
  co_return std::move(*answer.value());
}

// The two paths name the same file: equal canonical paths, or both exist with
// the same device and inode.
bool same_file(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a) == std::filesystem::path(b)) return true;
  struct stat sa {}, sb {};
  // stat follows links, and device plus inode identify the file itself: a hard link to the
  // installed executable matches, a copy with the same bytes does not.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

asio::awaitable<bool> user_idle(std::uint32_t uid) {
  auto conn = co_await connect_path(config::ipc_dir(uid, "") + "/ipc", kRequestLimitMs);
  if (!conn) co_return false;
  const auto ids = auth::read_peer_ids(conn->native_handle());
  if (!ids.pid || !ids.uid || *ids.uid != uid) co_return false;
  auto peer_exe = auth::check_peer_executable(*ids.pid);
  if (!peer_exe) co_return false;
  // Fails when nothing is installed at that path, and the user then counts as not idle.
  char* expected = ::realpath(installed_main_executable().c_str(), nullptr);
  if (!expected) co_return false;
  const std::string expected_text(expected);
  std::free(expected);
  if (!same_file(peer_exe.value(), expected_text)) co_return false;
  data::HasNoActiveConns ask;
  auto answer = co_await request_answer(conn.value(), Data(ask));
  if (!answer) co_return false;
  const auto* idle = std::get_if<data::HasNoActiveConns>(&*answer);
  // Only an explicit true counts; false, an unset value or an answer of another kind all mean not
  // idle.
  co_return idle && idle->c == std::optional<bool>(true);
}

}  // namespace

std::string installed_main_executable() {
  const std::string product = config::PRODUCT_NAME.get();
  return platform::rooted("/Applications/" + product + ".app/Contents/MacOS/" + product);
}

asio::awaitable<StringMap> get_options_async() {
  if (auto conn = co_await connect_own_main_channel()) {
    if (auto answer = co_await request_answer(*conn, Data(data::Options{}))) {
      if (auto* options = std::get_if<data::Options>(&*answer); options && options->c) {
        // Stored before the move below empties the map. An empty map from the peer is stored as
        // well and replaces the local options.
        config::Config::set_options(*options->c);
        co_return std::move(*options->c);
      }
    }
  }
  co_return config::Config::get_options();
}

asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws_async() {
  if (auto conn = co_await connect_own_main_channel()) {
    if (auto answer = co_await request_answer(*conn, Data(data::SocksWs{}))) {
      if (auto* socks_ws = std::get_if<data::SocksWs>(&*answer); socks_ws && socks_ws->c) {
        // An absent proxy in the answer is stored too, and so clears the local one.
        config::Config::set_socks(socks_ws->c->first);
        config::Config::set_option("allow-websocket", socks_ws->c->second);
        co_return std::move(*socks_ws->c);
      }
    }
  }
  co_return std::pair(config::Config::get_socks(), config::Config::get_option("allow-websocket"));
}

void use_daemon_rendezvous_key() {
  // The lambda captures nothing, so the coroutine holds no reference to a closure that may be gone
  // when it resumes. Each call fetches the options anew, and a missing "key" gives an empty
  // string.
  common::set_daemon_key_source([]() -> asio::awaitable<std::string> {
    auto options = co_await get_options_async();
    auto key = options.find("key");
    co_return key == options.end() ? std::string() : key->second;
  });
}

asio::awaitable<bool> all_user_sessions_idle() {
  // With no GUI sessions the loop does not run and the result is true.
  const auto sessions = hooks::sessions().list_gui_sessions();
  for (const auto uid : sessions)
    if (!co_await user_idle(uid)) co_return false;
  co_return true;
}

}  // namespace ipc
