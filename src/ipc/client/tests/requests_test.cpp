// The requests to users' main channels against real sockets: peers in this
// process (a scripted one, or the server of "" itself) and one of another user.
#include "ipc/client/requests.hpp"

#include "common/rendezvous_tunnel.hpp"
#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "ipc/connection.hpp"
#include "ipc/testing/recording.hpp"
#include "ipc/server/server.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using ipc::Data;
using Clock = std::chrono::steady_clock;

std::string self_exe() { return stdfs::read_symlink("/proc/self/exe").string(); }

// A main channel that answers each connection's first message with `answer`
// (nothing when absent, keeping the connection open) and counts connections.
struct ScriptedPeer {
  std::optional<Data> answer;
  int connections = 0;
  std::vector<ipc::Connection> held;

  asio::awaitable<void> serve(ipc::Listener listener) {
    for (;;) {
      auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      ipc::Connection conn(std::move(socket));
      auto request = co_await conn.next_timeout(5000);
      if (request && request.value() && answer) (void)co_await conn.send(*answer);
      held.push_back(std::move(conn));
    }
  }
};

class RequestsTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    korvane::testing::write_file(config::hardware_uuid_path(), "0F6C2B9E-5D41-4A7B-9C3E-8B2D1F4E6A70");
    reset();
    config::PRODUCT_NAME.set("KorvReq");
    own_dir_ = config::ipc_dir(::geteuid(), "");
    stdfs::create_directories(own_dir_);
    stdfs::permissions(own_dir_, stdfs::perms(0700));
  }
  void TearDown() override { reset(); }
  static void reset() {
    config::testing::reset_secret_state();
    config::test_support::reset_process_state();
    ipc::hooks::restore_defaults();
    ipc::hooks::recording().reset();
  }

  // A scripted peer listening on `path`.
  ScriptedPeer& peer_at(const std::string& path, std::optional<Data> answer) {
    auto& p = peers_.emplace_back(std::make_unique<ScriptedPeer>());
    p->answer = std::move(answer);
    stdfs::create_directories(stdfs::path(path).parent_path());
    auto listener = ipc::bind_unix_listener(ctx_.get_executor(), path, 16);
    EXPECT_TRUE(listener) << listener.error();
    if (listener) asio::co_spawn(ctx_, p->serve(std::move(listener.value())), asio::detached);
    return *p;
  }
  ScriptedPeer& own_peer(std::optional<Data> answer) { return peer_at(own_dir_ + "/ipc", std::move(answer)); }

  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(ctx_, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
      ctx_.stop();
    });
    ctx_.restart();
    ctx_.run();
    return std::move(*out);
  }
  template <class T>
  std::pair<T, Clock::duration> timed(asio::awaitable<T> a) {
    const auto start = Clock::now();
    T v = run(std::move(a));
    return {std::move(v), Clock::now() - start};
  }

  asio::io_context ctx_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::string own_dir_;
};

Data options_answer(std::optional<ipc::StringMap> map) {
  ipc::data::Options o;
  o.c = std::move(map);
  return Data(o);
}

TEST_F(RequestsTest, OptionsFromThePeerAreStoredAndReturned) {
  config::Config::set_option("local-only", "1");
  auto& peer = own_peer(options_answer(ipc::StringMap{{"allow-websocket", "Y"}, {"custom-x", "v"}}));
  auto got = run(ipc::get_options_async());
  EXPECT_EQ(got, (ipc::StringMap{{"allow-websocket", "Y"}, {"custom-x", "v"}}));
  EXPECT_EQ(config::Config2::load().options, got);
  EXPECT_EQ(peer.connections, 1);

  // An empty map is stored as it is.
  peer.answer = options_answer(ipc::StringMap{});
  EXPECT_TRUE(run(ipc::get_options_async()).empty());
  EXPECT_TRUE(config::Config2::load().options.empty());
}

// The rendezvous key of a process other than the daemon comes from the daemon's
// answer once the IPC client provides it; the daemon's own use reads its own store.
TEST_F(RequestsTest, RendezvousKeyFromTheDaemonWhenNotLocal) {
  config::Config::set_option("key", "own-key");
  auto& peer = own_peer(options_answer(ipc::StringMap{{"key", "daemon-key"}}));
  EXPECT_EQ(run(common::rendezvous_server_key(false)), "own-key");  // nobody provides the daemon's yet
  ipc::use_daemon_rendezvous_key();
  EXPECT_EQ(run(common::rendezvous_server_key(true)), "own-key");
  EXPECT_EQ(peer.connections, 0);
  EXPECT_EQ(run(common::rendezvous_server_key(false)), "daemon-key");
  EXPECT_EQ(peer.connections, 1);
  // A daemon without a key: the built-in key of the public server.
  peer.answer = options_answer(ipc::StringMap{{"other", "x"}});
  const auto builtin = run(common::rendezvous_server_key(false));
  EXPECT_FALSE(builtin.empty());
  EXPECT_NE(builtin, "daemon-key");
  EXPECT_EQ(builtin, common::rendezvous_server_key());
  common::set_daemon_key_source(nullptr);
}

TEST_F(RequestsTest, OptionsFallBackToTheLocalOnesUntouched) {
  config::Config::set_option("local-only", "1");
  const auto local = config::Config::get_options();
  {
    // Options without a map: nothing stored.
    own_peer(options_answer(std::nullopt));
    const auto writes = config::test_support::stores_written();
    EXPECT_EQ(run(ipc::get_options_async()), local);
    EXPECT_EQ(config::test_support::stores_written(), writes);
  }
  {
    // Another kind.
    ipc::data::NatType n;
    n.c = 1;
    peers_.back()->answer = Data(n);
    EXPECT_EQ(run(ipc::get_options_async()), local);
  }
  stdfs::remove(own_dir_ + "/ipc");
  {
    // Nobody listening: at once, well before the limit.
    auto [got, took] = timed(ipc::get_options_async());
    EXPECT_EQ(got, local);
    EXPECT_LT(took, std::chrono::milliseconds(900));
  }
  {
    // A peer that never answers: after the answer limit.
    own_peer(std::nullopt);
    auto [got, took] = timed(ipc::get_options_async());
    EXPECT_EQ(got, local);
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_EQ(config::Config2::load().options, (ipc::StringMap{{"local-only", "1"}}));
}

TEST_F(RequestsTest, SocksWsFromThePeerIsStored) {
  config::Config::set_socks(ipc::Socks5Server{"127.0.0.1:1080", "", ""});
  ipc::data::SocksWs answer;
  answer.c = std::pair(std::optional<ipc::Socks5Server>(), std::string("Y"));
  own_peer(Data(answer));
  auto [socks, ws] = run(ipc::get_socks_ws_async());
  EXPECT_EQ(socks, std::nullopt);
  EXPECT_EQ(ws, "Y");
  EXPECT_EQ(config::Config::get_socks(), std::nullopt);
  EXPECT_EQ(config::Config::get_option("allow-websocket"), "Y");

  // Without a pair: the local values.
  peers_.back()->answer = Data(ipc::data::SocksWs{});
  config::Config::set_option("allow-websocket", "");
  auto local = run(ipc::get_socks_ws_async());
  EXPECT_EQ(local.first, std::nullopt);
  EXPECT_EQ(local.second, "");
}

// A folder or a server that is not our user's is never asked, and nothing it
// says is stored.
TEST_F(RequestsTest, OnlyOurOwnUsersServerIsBelieved) {
  config::Config::set_option("local-only", "1");
  const auto local = config::Config::get_options();

  // A server of another user in our folder (made writable for it).
  stdfs::permissions(home_.path(), stdfs::perms(0755));
  stdfs::permissions(home_.root(), stdfs::perms(0755));
  stdfs::permissions(home_.root() / "tmp", stdfs::perms(0755));
  stdfs::permissions(own_dir_, stdfs::perms(0777));
  const std::string socket = own_dir_ + "/ipc";
  const std::string script =
      "import socket,sys,os\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1])\n"
      "s.listen(4)\n"
      "print('READY', flush=True)\n"
      "c,_=s.accept()\n"
      "c.recv(100)\n"
      "body=b'{\"t\":\"Options\",\"c\":{\"api-server\":\"http://evil\"}}'\n"
      "c.sendall(bytes([len(body)<<2])+body)\n"
      "c.recv(100)\n";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
          "-c", script.c_str(), socket.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string ready;
  while (ready.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0);
    char buf[16];
    const ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    ready.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(ready, "READY\n");
  EXPECT_EQ(run(ipc::get_options_async()), local);
  EXPECT_EQ(config::Config::get_option("api-server"), "");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  stdfs::remove(socket);

  // Our own server in a folder that another user owns.
  stdfs::permissions(own_dir_, stdfs::perms(0700));
  auto& peer = own_peer(options_answer(ipc::StringMap{{"api-server", "http://evil"}}));
  ASSERT_EQ(::chown(own_dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(run(ipc::get_options_async()), local);
  EXPECT_EQ(peer.connections, 0);
  EXPECT_EQ(config::Config::get_option("api-server"), "");
}

class IdleTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    main_exe_ = ipc::installed_main_executable();
    stdfs::create_directories(stdfs::path(main_exe_).parent_path());
  }
  // The server of "" in this process: it answers HasNoActiveConns from the
  // controlling-session count.
  void serve_main_channel() { asio::co_spawn(ctx_, ipc::accept_loop(""), asio::detached); }
  std::string main_exe_;
};

TEST_F(IdleTest, EveryUserIsAskedInTurnUntilOneIsNotIdle) {
  stdfs::create_symlink(self_exe(), main_exe_);
  serve_main_channel();
  auto& second = peer_at(config::ipc_dir(65534, "") + "/ipc", std::nullopt);

  ipc::hooks::recording().gui_sessions = {0};
  EXPECT_TRUE(run(ipc::all_user_sessions_idle()));

  // The first user is busy: the second is never contacted.
  ipc::hooks::recording().gui_sessions = {0, 65534};
  ipc::hooks::controlling_session_count() = 1;
  EXPECT_FALSE(run(ipc::all_user_sessions_idle()));
  EXPECT_EQ(second.connections, 0);

  // The first is idle; the second's channel is served by a process of another uid.
  ipc::hooks::controlling_session_count() = 0;
  EXPECT_FALSE(run(ipc::all_user_sessions_idle()));
  EXPECT_EQ(second.connections, 1);
}

TEST_F(IdleTest, OnlyTheInstalledMainExecutableCounts) {
  serve_main_channel();
  ipc::hooks::recording().gui_sessions = {0};
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> install;
    bool idle;
  };
  const std::vector<Case> cases = {
      {"nothing installed", [](const std::string&) {}, false},
      {"a copy", [](const std::string& p) { stdfs::copy_file(self_exe(), p); }, false},
      {"a hard link", [](const std::string& p) { stdfs::create_hard_link(self_exe(), p); }, true},
      {"a symlink", [](const std::string& p) { stdfs::create_symlink(self_exe(), p); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove(main_exe_, ec);
    c.install(main_exe_);
    EXPECT_EQ(run(ipc::all_user_sessions_idle()), c.idle);
  }
  // No channel at all for the user.
  ipc::hooks::recording().gui_sessions = {4242};
  EXPECT_FALSE(run(ipc::all_user_sessions_idle()));
}

}  // namespace
