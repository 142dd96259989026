// Connections over real Unix sockets: framing across reads, time limits that
// keep partial frames, peer close at and inside a frame, undecodable frames,
// connecting, and a system-python3 peer with a frame encoder of its own.
// GCC 12 wrongly reports Asio's coroutine-frame delete as mismatched when the
// frames of this file's coroutines are inlined.

#include "config/config.hpp"
#include "config/testing.hpp"
#include "ipc/connection.hpp"
#include "ipc/endpoint.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
using ipc::Connection;
using ipc::Data;
using ipc::Outcome;

// A frame with the length header written here, independently of the codec.
std::string frame(const std::string& payload) {
  // The header's two low bits hold how many header bytes follow the first, and the bits above them
  // hold the payload length. A 13-byte payload gives 13 << 2 = 52, one byte 0x34. A 120-byte
  // payload gives 120 << 2 | 1 = 481 = 0x01E1, sent as E1 01. The three-byte form leaves 22 bits
  // for the length, so payloads here must stay below 4194304 bytes.
  std::string out;
  const std::size_t n = payload.size();
  std::uint32_t header;
  int len;
  if (n < 64) header = static_cast<std::uint32_t>(n << 2), len = 1;
  else if (n < 16384) header = static_cast<std::uint32_t>(n << 2 | 1), len = 2;
  else header = static_cast<std::uint32_t>(n << 2 | 2), len = 3;
  // Low byte first, so the first byte on the wire carries the two bits that tell a reader how much
  // more header to fetch.
  for (int k = 0; k < len; ++k) out.push_back(static_cast<char>(header >> (8 * k) & 0xFF));
  return out + payload;
}

// Runs one coroutine to its end on the calling thread and hands back its result. The call blocks
// until the context has no work left, so a test that needs both ends active at once has to put one
// of them on another thread.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
    // Thrown from the completion handler, the exception leaves ctx.run() and reaches the caller
    // before the empty `out` is read.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // A context whose run() has finished stays stopped. Without the restart, a second call on the
  // same context would return at once with the coroutine not run and `out` empty.
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

// A Connection on one end of a socket pair; the test writes raw bytes on the other.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ipc::UnixStream stream(ctx_);
    // From here the stream owns fds[0] and closes it along with conn_, while fds[1] stays a plain
    // descriptor that the fixture closes itself.
    stream.assign(asio::local::stream_protocol(), fds[0]);
    conn_.emplace(std::move(stream));
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }
  void write_raw(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    close(peer_);
    // The -1 keeps TearDown from closing the same number again, which by then could belong to
    // another open descriptor.
    peer_ = -1;
  }
  // The result has three cases: an error when the stream ended or the time ran out, an empty
  // optional when a whole frame arrived but held no message, and otherwise the message.
  Outcome<std::optional<Data>> next() { return run(ctx_, conn_->next()); }
  Outcome<std::optional<Data>> next_timeout(std::uint64_t ms) { return run(ctx_, conn_->next_timeout(ms)); }

  // Declared before conn_, so it is destroyed after it: the connection's socket is tied to this
  // context and must not outlive it.
  asio::io_context ctx_;
  std::optional<Connection> conn_;
  int peer_ = -1;
};

const std::string kClose = R"({"t":"Close"})";
const std::string kTime = R"({"t":"ClickTime","c":42})";

void expect_message(const Outcome<std::optional<Data>>& got, const Data& want) {
  // An ASSERT here leaves only this helper, which is enough to keep the lines below from reading a
  // value that is not there. The calling test goes on.
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got.value().has_value());
  EXPECT_TRUE(*got.value() == want);
}

TEST_F(PairTest, FrameInOneByteWritesIsOneMessage) {
  const std::string bytes = frame(kTime);
  // The writes need their own thread because next() holds the test thread until the frame is
  // complete.
  std::thread writer([&] {
    for (char c : bytes) {
      ASSERT_EQ(write(peer_, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto got = next();
  // Joined before the check, since destroying a std::thread that is still joinable ends the whole
  // program.
  writer.join();
  expect_message(got, ipc::data::ClickTime{42});
}

TEST_F(PairTest, TwoFramesInOneWriteAreTwoMessages) {
  // One read from the socket may bring in both frames, so the bytes after the first one have to be
  // kept for the second call.
  write_raw(frame(kClose) + frame(kTime));
  expect_message(next(), ipc::data::Close{});
  expect_message(next(), ipc::data::ClickTime{42});
}

TEST_F(PairTest, TimeLimitKeepsAPartialFrame) {
  // 18 characters before the x's, 100 of them and 2 after make a 120-byte payload, past the 63
  // that fit a one-byte header.
  const std::string long_text = R"({"t":"Theme","c":")" + std::string(100, 'x') + R"("})";  // 2-byte header
  const std::string bytes = frame(long_text);
  write_raw(bytes.substr(0, 1));  // half a header
  auto first = next_timeout(20);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "deadline has elapsed");
  // The second header byte and 49 bytes of the payload. The last write brings the other 71, so the
  // message comes out whole only if both expired calls left their bytes in place.
  write_raw(bytes.substr(1, 50));
  auto second = next_timeout(20);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "deadline has elapsed");
  write_raw(bytes.substr(51));
  expect_message(next_timeout(5000), ipc::data::Theme{std::string(100, 'x')});
}

TEST_F(PairTest, PeerCloseAtABoundary) {
  write_raw(frame(kClose));
  // Bytes already written stay readable after the close, so the Close message still arrives before
  // the end of the stream is seen.
  close_peer();
  expect_message(next(), ipc::data::Close{});
  // Asked twice to show that the end is lasting: a further call gives the same error again and
  // does not wait.
  for (int k = 0; k < 2; ++k) {
    auto got = next();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "reset by the peer");
  }
}

TEST_F(PairTest, PeerCloseInsideAFrame) {
  // The first cut leaves the header byte alone, the second leaves it with 12 of the 13 payload
  // bytes.
  for (std::size_t cut : {std::size_t{1}, frame(kClose).size() - 1}) {
    SCOPED_TRACE(cut);
    SetUp();
    write_raw(frame(kClose).substr(0, cut));
    close_peer();
    auto got = next();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "bytes remaining on stream");
    // The broken frame is reported once. After that the connection answers as it does for a close
    // between frames.
    auto again = next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "reset by the peer");
  }
}

TEST_F(PairTest, UndecodableFrameGivesNoMessageAndTheNextIsRead) {
  // Valid JSON of an unknown kind, bytes that are not UTF-8, and a payload of length zero. The
  // header still tells where each one ends, so the reader stays in step and the fourth frame
  // decodes.
  write_raw(frame(R"({"t":"NoSuchKind"})") + frame("\xff\xfe") + frame("") + frame(kTime));
  for (int k = 0; k < 3; ++k) {
    auto got = next();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got.value().has_value());
  }
  expect_message(next(), ipc::data::ClickTime{42});
}

TEST_F(PairTest, SendWritesOneFrame) {
  auto sent = run(ctx_, conn_->send(ipc::data::SyncConfig{}));
  ASSERT_TRUE(sent.ok()) << sent.error();
  char buf[256];
  // run() has returned, so the frame is already in the socket buffer and this blocking read finds
  // it there.
  ssize_t n = read(peer_, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), frame(R"({"t":"SyncConfig","c":null})"));
}

class ConnectTest : public korvane::testing::HomeTest {
 protected:
  void TearDown() override { config::test_support::reset_process_state(); }
  asio::io_context ctx_;
};

// Refusals come back at once with the system error, not at the end of the limit.
TEST_F(ConnectTest, MissingOrDeadSocketFailsAtOnce) {
  const std::string missing = (home_.path() / "nothing").string();
  // With a limit this large, a call that waited it out would show as a hanging test, not as a
  // slightly slow one.
  auto got = run(ctx_, ipc::connect_path(missing, 600000));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "No such file or directory (os error 2)");

  const std::string dead = (home_.path() / "dead").string();
  {
    // The listener goes away at the end of the block but its socket file stays in the folder. That
    // is why the next connect is refused, where a missing file would give error 2.
    auto l = ipc::bind_unix_listener(ctx_.get_executor(), dead, 1);
    ASSERT_TRUE(l.ok()) << l.error();
  }
  auto refused = run(ctx_, ipc::connect_path(dead, 600000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  // 201 characters do not fit the 108-byte path field of a Linux socket address. The text carries
  // no system error number, unlike the two above.
  auto too_long = run(ctx_, ipc::connect_path("/" + std::string(200, 'x'), 600000));
  EXPECT_EQ(too_long.error(), "path must be shorter than SUN_LEN");
}

// By postfix the client finds the channel's socket in its folder.
TEST_F(ConnectTest, ByPostfix) {
  config::PRODUCT_NAME.set("Korvane-bypostfix");
  auto listener = run(ctx_, ipc::new_listener("_uinput_t"));
  ASSERT_TRUE(listener.ok()) << listener.error();
  // Nothing accepts here. The kernel completes the connect by queueing it on the listening socket,
  // so one thread is enough.
  auto conn = run(ctx_, ipc::connect(1000, "_uinput_t"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto other = run(ctx_, ipc::connect(1000, "_uinput_u"));
  EXPECT_EQ(other.error(), "No such file or directory (os error 2)");
}

// Filled on the server thread and read by the test only after the join. An empty `error` means
// that no step failed.
struct ServerSide {
  std::optional<Data> first, second;
  std::string error;
};

// Accepts one client: reads its fetch, answers with `ours`, reads what it stores.
asio::awaitable<int> serve_python(ipc::Listener& listener, const std::pair<config::Config, config::Config2>& ours,
                                  ServerSide& side) {
  // as_tuple returns the failure as a value. As an exception it would leave run() on the server
  // thread, where nothing catches it, and end the program.
  auto [ec, sock] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    side.error = ec.message();
    co_return 0;
  }
  Connection conn(std::move(sock));
  auto first = co_await conn.next_timeout(10000);
  // A frame that does not decode is no error here: it leaves side.first empty, which the test's
  // has_value check catches.
  if (first.ok()) side.first = first.value();
  else side.error = first.error();
  // A named message: GCC 12 mishandles class temporaries inside co_await operands.
  const Data reply = ipc::data::SyncConfig{ours};
  auto sent = co_await conn.send(reply);
  if (!sent.ok()) side.error = sent.error();
  auto second = co_await conn.next_timeout(10000);
  if (second.ok()) side.second = second.value();
  else side.error = second.error();
  co_return 0;
}

// Python with its own header encoder and json module talks to our listener on "".
TEST_F(ConnectTest, PythonPeerExchangesSyncConfig) {
  config::PRODUCT_NAME.set("Korvane-py");
  auto listener = run(ctx_, ipc::new_listener(""));
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::string path = config::ipc_path("");

  std::pair<config::Config, config::Config2> ours;
  ours.first.id = "111";
  // The non-ASCII letter checks that text crosses as plain UTF-8 in both directions, as the script
  // also writes it unescaped.
  ours.first.salt = "s\u00e9";
  ours.first.key_pair = {{1, 2}, {3}};
  ours.second.options = {{"a", "b"}};
  ours.second.socks = config::Socks5Server{"h:1", "u", "p"};
  ServerSide side;
  // run_python keeps the test thread busy until the script ends, so the server runs beside it and
  // is the only user of ctx_ until the join. The lambda holds references to locals, which
  // therefore have to outlive it.
  std::thread server([&] { run(ctx_, serve_python(*listener, ours, side)); });
  const std::string out = korvane::testing::run_python(R"(
import json, socket, struct, sys
path = sys.stdin.read()
def send(s, obj):
    data = json.dumps(obj, ensure_ascii=False, separators=(',', ':')).encode()
    n = len(data)
    if n < 64: head = bytes([n << 2])
    elif n < 16384: head = struct.pack('<H', n << 2 | 1)
    else: head = struct.pack('<I', n << 2 | 2)[:3]
    s.sendall(head + data)
def recv_exact(s, n):
    buf = b''
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk: raise SystemExit('closed')
        buf += chunk
    return buf
def recv(s):
    first = recv_exact(s, 1)[0]
    extra = first & 3
    head = first | int.from_bytes(recv_exact(s, extra), 'little') << 8 if extra else first
    return recv_exact(s, head >> 2)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
send(s, {'t': 'SyncConfig', 'c': None})
text = recv(s).decode()
from collections import OrderedDict
msg = json.loads(text, object_pairs_hook=OrderedDict)
c, c2 = msg['c']
print(list(msg.keys()), list(c.keys())[0], c['salt'], c['key_pair'], list(c2['socks'].items()), dict(c2['options']))
print(json.dumps(msg, ensure_ascii=False, separators=(',', ':')) == text)
c['salt'] = 'from python'
c2['options'] = {'x': 'y', 'x2': ''}
c2['nat_type'] = 3
send(s, OrderedDict([('c', [c, c2]), ('t', 'SyncConfig')]))
)",
                                                       path);
  server.join();
  EXPECT_EQ(side.error, "");
  // The first line pins the key order on the wire. "True" means that Python's compact dump of the
  // parsed message equals the received text character for character.
  EXPECT_EQ(out,
            "['t', 'c'] id s\u00e9 [[1, 2], [3]] [('proxy', 'h:1'), ('username', 'u'), ('password', 'p')] {'a': 'b'}\n"
            "True\n");
  ASSERT_TRUE(side.first.has_value());
  EXPECT_TRUE(*side.first == Data{ipc::data::SyncConfig{}});
  ASSERT_TRUE(side.second.has_value());
  auto want = ours;
  want.first.salt = "from python";
  want.second.options = {{"x", "y"}, {"x2", ""}};
  want.second.nat_type = 3;
  // Python sent this message with "c" ahead of "t", so the match also covers a payload that
  // arrives before its kind is known.
  EXPECT_TRUE(*side.second == Data{ipc::data::SyncConfig{want}});
}

}  // namespace
