// The server in a child process of this binary, under its own product name and
// root prefix, reached over its real Unix socket: configuration sync on
// "_service", the peer checks, the "_service" filter, the arms on "" and Close.
#include "fixture.hpp"

#include "ipc/connection.hpp"
#include "ipc/server/server.hpp"
#include "support/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using ipc::Data;
using korvane::testing::ChildProcess;
using korvane::testing::self_exe;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Wraps a payload in its message kind. K must be named at the call, as it cannot be deduced from
// its own payload type.
template <class K>
Data make(typename K::payload_type c) {
  K k;
  k.c = std::move(c);
  return Data(std::move(k));
}

// A client connection on its own runtime, driven synchronously.
class Client {
 public:
  // Connects at once and keeps the outcome, failure included. connected() has to be checked before
  // send() or next(), which take the connection out of that outcome.
  explicit Client(std::string postfix) { conn_.emplace(run(ipc::connect(2000, std::move(postfix)))); }
  bool connected() const { return conn_->ok(); }
  const std::string& error() const { return conn_->error(); }
  ipc::Outcome<void> send(const Data& d) { return run(conn_->value().send(d)); }
  // There are two layers: the outer one fails on a timeout or a closed connection, while an empty
  // optional inside is a frame that arrived but could not be decoded.
  ipc::Outcome<std::optional<Data>> next(std::uint64_t ms = 5000) { return run(conn_->value().next_timeout(ms)); }
  // The text of the next message; "none" for an undecodable frame, "error: ..." on failure.
  std::string next_text(std::uint64_t ms = 5000) {
    auto r = next(ms);
    if (!r) return "error: " + r.error();
    return r.value() ? ipc::encode_data(*r.value()) : "none";
  }

 private:
  // Drives one coroutine to its end and returns its result, which lets the tests read as plain
  // sequences of calls.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    std::optional<T> out;
    // An io_context that ran out of work stays stopped. Without this the second run() would return
    // immediately and `out` would be empty.
    ctx_.restart();
    boost::asio::co_spawn(ctx_, std::move(a), [&](std::exception_ptr e, T v) {
      // Thrown inside the completion handler, the exception comes out of ctx_.run(), so `*out` is
      // reached only when a value was set.
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    ctx_.run();
    return std::move(*out);
  }
  // Declared before the connection, so it is destroyed after it; the connection's socket needs its
  // context until then.
  boost::asio::io_context ctx_;
  std::optional<ipc::Outcome<ipc::Connection>> conn_;
};

// A plain socket for bytes that are not a Data frame.
class RawClient {
 public:
  // A blocking socket with no framing of its own, for sending broken or partial frames. A failed
  // connect is only remembered, so the test asks ok() before it writes.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Limits each receive to ten seconds, so a server that stays silent makes the test fail and
    // not hang.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool write(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test process. A partial write counts as failed.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // `n` bytes, fewer when the peer closes first (or 10 s pass).
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Never asks for more than is still wanted, so bytes of a following frame stay in the
      // socket.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Bytes until the peer closes (or 10 s pass).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One frame around `payload` (length header of one or two bytes).
std::string frame(std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out;
  // The two low bits of the header hold its size less one and the rest the payload length, so one
  // byte reaches 63. The 18 bytes of {"t":"SyncConfig"} give 18 << 2 = 72, the byte that the
  // Python script below sends.
  if (n < 64) {
    out += static_cast<char>(n << 2);
  } else {
    // The low byte goes first: 100 bytes give 400 | 1 = 0x191, sent as 0x91 0x01. Fourteen bits
    // are left for the length, so a payload may have at most 16383 bytes.
    const std::uint32_t h = static_cast<std::uint32_t>(n << 2) | 1;
    out += static_cast<char>(h & 0xff);
    out += static_cast<char>(h >> 8);
  }
  out += payload;
  return out;
}

// Together with the process id it gives every test its own product name, also when several test
// processes run side by side.
int counter = 0;

class ServerTest : public ipc_tests::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // Set after the base SetUp, which resets the process state. The child gets the same name
    // through env(), because both sides must arrive at the same socket path.
    product_ = fmt::format("KorvIpcT{}n{}", ::getpid(), ++counter);
    config::PRODUCT_NAME.set(product_);
    // Other users must reach the protected folder inside the test's root prefix.
    stdfs::permissions(home_.path(), stdfs::perms(0755));
    stdfs::permissions(home_.root(), stdfs::perms(0755));
  }

  // The role makes the binary act as server or client before any test runs. The shared root prefix
  // lets parent and child work on the same configuration files.
  std::vector<std::pair<std::string, std::string>> env(std::string_view role) const {
    return {{"KORVANE_IPC_ROLE", std::string(role)},
            {"KORVANE_IPC_PRODUCT", product_},
            {"KORVANE_ROOT_PREFIX", home_.root().string()}};
  }
  // The server of `postfix` in a child, once it listens.
  std::unique_ptr<ChildProcess> start_server(std::string_view postfix,
                                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto e = env("server");
    e.emplace_back("KORVANE_IPC_POSTFIX", std::string(postfix));
    e.insert(e.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{self_exe()}, e);
    // Waits for the log line that follows listening, so a client can connect right away. Protected
    // and ordinary channels announce themselves with different words.
    auto lines = child->until(postfix == "_service" ? "Started protected ipc service server" : "Started ipc");
    EXPECT_FALSE(lines.empty()) << "server did not start";
    return child;
  }
  // The server's lines written so far, after a round trip on a fresh connection
  // shows it has finished what came before.
  std::vector<std::string> server_lines_after_probe(ChildProcess& server, std::string_view postfix) {
    Client probe{std::string(postfix)};
    EXPECT_TRUE(probe.connected()) << probe.error();
    EXPECT_TRUE(probe.send(make<ipc::data::SyncConfig>(std::nullopt)));
    EXPECT_THAT(probe.next_text(), HasSubstr(R"({"t":"SyncConfig","c":[)"));
    // Hands over the lines not yet taken, so each call sees only what was logged since the last
    // one. The per-row counts in the SyncConfig test depend on that.
    return server.available();
  }

  std::string product_;
};

std::vector<std::string> with(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// inode and change time of a file, to tell whether it was rewritten.
std::pair<ino_t, std::int64_t> identity(const stdfs::path& p) {
  struct stat st {};
  // A missing file gives a pair of zeros. Replacing the file changes the inode, and writing in
  // place changes the modification time, which is kept in nanoseconds.
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST_F(ServerTest, SyncConfigFetchAndStoreWithSideEffects) {
  {
    // Stored before the child starts, so the server loads these options from the shared files as
    // its first state.
    auto base = config::Config2::get();
    base.serial = 4;
    base.options = {{"rendezvous-servers", "a.example,b.example"}, {"audio-input", "Mic"}};
    config::Config2::set(base);
  }
  auto server = start_server("_service");
  const auto file2 = config::config_file_path("2");

  struct Case {
    std::string_view name;
    std::function<void(config::Config2&)> change;
    bool stored;
    bool tls, restart, audio;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](config::Config2&) {}, false, false, false, false},
      {"only tls fallback", [](auto& c) { c.options["allow-insecure-tls-fallback"] = "Y"; }, true, true, true, false},
      {"only audio input", [](auto& c) { c.options["audio-input"] = "Other"; }, true, false, false, true},
      {"server list reordered", [](auto& c) { c.options["rendezvous-servers"] = "b.example,a.example"; }, true,
       false, true, false},
  };
  // As the changes are stored, each row starts from the result of the row before. The reordered
  // list is sent with the TLS fallback still on, yet expects no cleared TLS cache, because only
  // differences count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("_service");
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(make<ipc::data::SyncConfig>(std::nullopt)));
    auto fetched = client.next();
    ASSERT_TRUE(fetched && fetched.value());
    auto pair = std::get<ipc::data::SyncConfig>(*fetched.value()).c;
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->second.serial, 4);
    // load() here runs in the parent, so the comparison sets what the server answers against the
    // files both processes share.
    EXPECT_EQ(pair->second.options, config::Config2::load().options);
    c.change(pair->second);

    const auto before = identity(file2);
    ASSERT_TRUE(client.send(make<ipc::data::SyncConfig>(pair)));
    EXPECT_EQ(client.next_text(), R"({"t":"SyncConfig","c":null})");
    // The answer alone does not prove that the follow-up work is done. The probe's round trip
    // comes after it, so lines of that work are present when they are counted.
    const auto lines = server_lines_after_probe(*server, "_service");
    EXPECT_EQ(identity(file2) != before, c.stored);
    EXPECT_EQ(config::Config2::load().options, pair->second.options);
    EXPECT_EQ(with(lines, "CALL clear_tls_backend_cache").size(), c.tls ? 1u : 0u);
    EXPECT_EQ(with(lines, "LOG INFO zidizezaro::rendezvous_mediator\tserver restart").size(), c.restart ? 1u : 0u);
    EXPECT_EQ(with(lines, "LOG INFO zidizezaro::server::audio_service\trestart the audio service, freezing now...")
                  .size(),
              c.audio ? 1u : 0u);
  }
  // A client that closed its end leaves the trace line.
  const auto lines = server->until("connection closed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "LOG TRACE zidizezaro::ipc\tipc '_service' connection closed: reset by the peer");
}

// Needs to run as root, since it changes user ids and file owners. Three peers are tried: another
// user, the same user as console owner, and root running a different executable.
TEST_F(ServerTest, PeersOfOtherUsersAndOtherExecutablesAreClosedUnanswered) {
  auto server = start_server("_service");
  const std::string socket = config::ipc_path("_service");
  // Whatever the server sends before it closes; a reset or a broken pipe counts as nothing.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "d=b''\n"
      "try:\n"
      "    s.sendall(bytes([72])+b'{\"t\":\"SyncConfig\"}')\n"
      "    s.settimeout(10)\n"
      "    d=s.recv(100)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    pass\n"
      "print(repr(d))\n";
  const std::vector<std::string> setpriv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  {
    auto argv = setpriv;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", script, socket});
    ChildProcess stranger(argv, {});
    // Python prints b'' when the server closes without sending. A timeout is not caught by the
    // script, so a connection left open would print no such line and fail here.
    EXPECT_EQ(stranger.line(), "b''");  // closed, nothing sent
    EXPECT_EQ(stranger.wait(), 0);
  }
  auto lines = server->until("Rejected unauthorized");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "LOG WARN zidizezaro::ipc::ipc_auth\tRejected unauthorized connection on protected service-scoped IPC "
            "channel: postfix=_service, peer_uid=Some(65534), active_uid=None");

  // The same user once it owns the console, running the server's own executable.
  const auto console = home_.root() / "dev/console";
  korvane::testing::write_file(console, "");
  // The owner of this file under the root prefix is what counts as the console user. Uid 65534,
  // refused a moment ago with active_uid=None, is served from now on.
  ASSERT_EQ(::chown(console.c_str(), 65534, 65534), 0);
  {
    auto argv = setpriv;
    argv.push_back(self_exe());
    ChildProcess owner(argv, env("fetch"));
    EXPECT_THAT(owner.line().value_or(""), HasSubstr(R"(ANSWER {"t":"SyncConfig","c":[{)"));
  }

  // Root, but from a copy of the executable in another folder.
  const auto copy = home_.path() / "copy" / stdfs::path(self_exe()).filename();
  stdfs::create_directories(copy.parent_path());
  // The bytes are identical and only the path differs, so the refusal shows that the path is
  // compared. The user cannot be the reason, as root is accepted in the other tests.
  stdfs::copy_file(self_exe(), copy);
  {
    ChildProcess other({copy.string()}, env("fetch"));
    EXPECT_THAT(other.line().value_or(""), ::testing::StartsWith("FAILED "));
  }
  lines = server->until("due to executable mismatch");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("err=Peer executable path mismatch on ipc channel '_service'"));
  EXPECT_THAT(lines.back(), HasSubstr("peer_exe='" + stdfs::canonical(copy).string() + "'"));
}

TEST_F(ServerTest, ServiceChannelTakesOnlySyncConfig) {
  auto server = start_server("_service");
  {
    Client client("_service");
    ASSERT_TRUE(client.connected()) << client.error();
    // Options is a valid message that the handler answers elsewhere; on this channel it ends the
    // connection before any answer.
    ASSERT_TRUE(client.send(make<ipc::data::Options>(std::nullopt)));
    EXPECT_EQ(client.next_text(), "error: reset by the peer");
  }
  auto lines = server->until("Rejected non-sync data");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "LOG WARN zidizezaro::ipc\tRejected non-sync data on protected _service IPC channel: postfix=_service, "
            "data_kind=Discriminant(11), peer_uid=Some(0)");

  // An undecodable frame closes the connection without a line.
  {
    RawClient raw(config::ipc_path("_service"));
    ASSERT_TRUE(raw.ok());
    // A valid request follows the broken frame in the same write. Reading nothing up to the close
    // proves that the server did not go on to it.
    ASSERT_TRUE(raw.write(frame(R"({"t":"NoSuchKind"})") + frame(R"({"t":"SyncConfig"})")));
    EXPECT_EQ(raw.read_to_end(), "");
  }
  // The next connection is served, and nothing was logged for the frame.
  const auto after = server_lines_after_probe(*server, "_service");
  // The warning about Options was already taken by until(), so a warning found here could only
  // come from the undecodable frame.
  EXPECT_THAT(with(after, "LOG WARN zidizezaro"), IsEmpty());
  EXPECT_THAT(with(after, "LOG ERROR zidizezaro"), IsEmpty());
}

TEST_F(ServerTest, AHugeFrameHeaderReservesOnlyWhatArrives) {
  auto server = start_server("_service");
  // VmSize counts reserved address space even when it is untouched, so a buffer sized from the
  // header would show up at once. The value is in kB.
  const auto vm_size = [&] {
    std::ifstream in("/proc/" + std::to_string(server->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return 0L;
  };
  server_lines_after_probe(*server, "_service");
  // Measured after a first round trip, so memory taken to serve any connection is already part of
  // the base.
  const long before_kb = vm_size();
  {
    RawClient raw(config::ipc_path("_service"));
    ASSERT_TRUE(raw.ok());
    // The low bits 3 announce a header of four bytes, and the length above them is 2^30 - 1. Only
    // 64 KiB of payload follow, and growth must stay under 64 * 1024 kB, which is 64 MiB.
    const std::uint32_t header = ((1u << 30) - 1) << 2 | 3;  // a frame of 1 GiB - 1
    std::string bytes(reinterpret_cast<const char*>(&header), 4);
    bytes += std::string(64 * 1024, ' ');
    ASSERT_TRUE(raw.write(bytes));
    server_lines_after_probe(*server, "_service");  // the server has read what was sent
    EXPECT_LT(vm_size() - before_kb, 64 * 1024) << "kB reserved for a frame that has not arrived";
  }
  server_lines_after_probe(*server, "_service");
}

TEST_F(ServerTest, RunningOutOfDescriptorsPassesOnceClientsLeave) {
  // 64 descriptors for the server; more idle clients than it can hold.
  auto e = env("server");
  e.emplace_back("KORVANE_IPC_POSTFIX", "_service");
  // prlimit sets the limit and then runs this binary in its place, so the server alone is
  // restricted and the test process keeps its own limit.
  ChildProcess server({"/usr/bin/prlimit", "--nofile=64:64", self_exe()}, e);
  ASSERT_FALSE(server.until("Started protected ipc service server").empty());
  std::vector<std::string> lines;
  {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 80; ++i) {
      // Connecting succeeds even for clients the server cannot accept, since the kernel queues
      // them on the listening socket. With 80 clients against 64 descriptors, accept must fail at
      // some point.
      idle.push_back(std::make_unique<RawClient>(config::ipc_path("_service")));
      ASSERT_TRUE(idle.back()->ok()) << i;
    }
    lines = server.until("Couldn't get client");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("Too many open files"));
  }
  // Every client has left: the next one is served at once.
  Client client("_service");
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send(make<ipc::data::SyncConfig>(std::nullopt)));
  // One second in place of the usual five: the server must be accepting again soon after the
  // descriptors are free.
  EXPECT_THAT(client.next_text(1000), HasSubstr(R"({"t":"SyncConfig","c":[)"));
  for (auto& l : server_lines_after_probe(server, "_service")) lines.push_back(l);
  // The repeated accept error is noted, not written out on every try.
  EXPECT_LE(with(lines, "Couldn't get client").size(), 3u);
  EXPECT_LT(lines.size(), 400u);
}

TEST_F(ServerTest, MainChannelAnswersArmsAndSkipsUndecodableFrames) {
  auto server = start_server("");
  Client client("");
  ASSERT_TRUE(client.connected()) << client.error();
  const std::string probe_answer = R"({"t":"ClickTime","c":0})";
  struct Case {
    Data request;
    std::optional<std::string> answer;  // none: the probe's answer comes next
  };
  // The order of the rows carries state. The pin is written before it is read, and
  // HasNoActiveConns is true at first and false once ControllingSessionCount has reported 1.
  const std::vector<Case> cases = {
      {make<ipc::data::NatType>(std::nullopt), R"({"t":"NatType","c":0})"},
      {make<ipc::data::Config>({"permanent-password-set", std::nullopt}),
       R"({"t":"Config","c":["permanent-password-set","N"]})"},
      {make<ipc::data::Config>({"unlock-pin", "1234"}), std::nullopt},
      {make<ipc::data::Config>({"unlock-pin", std::nullopt}), R"({"t":"Config","c":["unlock-pin","1234"]})"},
      {make<ipc::data::HasNoActiveConns>(std::nullopt), R"({"t":"HasNoActiveConns","c":true})"},
      {make<ipc::data::HasNoActiveConns>(true), std::nullopt},
      {make<ipc::data::VideoConnCount>(std::uint64_t{1}), std::nullopt},
      {make<ipc::data::ConfirmedKey>(std::pair(ipc::Bytes{1}, ipc::Bytes{2})), std::nullopt},
      {make<ipc::data::WaylandScreencastRestoreToken>({"k", "other"}), std::nullopt},
      {make<ipc::data::ControllingSessionCount>(std::uint64_t{1}), std::nullopt},
      {make<ipc::data::HasNoActiveConns>(std::nullopt), R"({"t":"HasNoActiveConns","c":false})"},
      {make<ipc::data::Test>({}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ipc::encode_data(c.request));
    ASSERT_TRUE(client.send(c.request));
    // ClickTime is always answered, so it marks the end of each request. If its answer comes next,
    // the request got none, and no timeout has to be waited for.
    ASSERT_TRUE(client.send(make<ipc::data::ClickTime>(0)));
    if (c.answer) {
      EXPECT_EQ(client.next_text(), *c.answer);
    }
    EXPECT_EQ(client.next_text(), probe_answer);
  }
  // On "" an undecodable frame is skipped and the connection goes on.
  RawClient raw(config::ipc_path(""));
  ASSERT_TRUE(raw.ok());
  // Both frames go out in one write, so the answer to the second shows that the server skipped
  // exactly one frame and kept its place in the stream.
  ASSERT_TRUE(raw.write(frame("not json at all") + frame(R"({"t":"NatType"})")));
  const std::string want = frame(R"({"t":"NatType","c":0})");
  EXPECT_EQ(raw.read(want.size()), want);
}

TEST_F(ServerTest, CloseRemovesTheMainSocketRelaunchesAndExits) {
  const auto bin = home_.path() / "bin";
  const auto marker = home_.path() / "open-args";
  // A small script named `open` writes its arguments to a file, so the relaunch can be observed
  // without starting an application.
  korvane::testing::write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + marker.string() + "\n");
  stdfs::permissions(bin / "open", stdfs::perms(0755));
  const char* path = std::getenv("PATH");
  // The script's folder comes first in the child's PATH, so it is found before a system `open`;
  // the rest of PATH stays available.
  auto server = start_server("", {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  const std::string socket = config::ipc_path("");
  ASSERT_TRUE(stdfs::exists(socket));
  {
    Client client("");
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(make<ipc::data::Close>({})));
    EXPECT_EQ(client.next_text(), "error: reset by the peer");  // nothing is answered
  }
  EXPECT_EQ(server->wait(), 255);
  EXPECT_FALSE(stdfs::exists(socket));
  // The relaunched command is a process of its own and may finish after the server has exited, so
  // its file is awaited for up to 6000 times 10 ms, one minute.
  for (int i = 0; i < 6000 && !stdfs::exists(marker); ++i) usleep(10'000);
  EXPECT_EQ(korvane::testing::read_file(marker),
            "-n " + home_.root().string() + "/Applications/" + product_ + ".app\n");
}

}  // namespace
