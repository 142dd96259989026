// Frame streams cut at random points. The fuzzer's bytes give a stream (either
// payloads run through the frame encoder, or the bytes as they are) and a list of
// chunk sizes. Decoding the stream chunk by chunk must give the same frames and
// the same end (clean, inside a frame, or the same error) as decoding it at once;
// an encoded stream must give back exactly its payloads. The same stream written
// to a socket pair one chunk per write(2) must give, through the IPC connection,
// the messages of the one-shot frames and the matching end of stream.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bytes_codec/frame_codec.hpp"
#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"

namespace {

namespace asio = boost::asio;
using net::Bytes;

// Payload bytes from the front of the input, choices from the back, so that
// mutations of the one disturb the other little. Past the end everything is 0.
class Split {
 public:
  Split(const std::uint8_t* p, std::size_t n) : p_(p), front_(0), back_(n) {}
  std::uint8_t choice() { return back_ > front_ ? p_[--back_] : 0; }
  std::size_t choice(std::size_t below, int nbytes = 1) {
    std::size_t v = 0;
    for (int k = 0; k < nbytes; ++k) v = v << 8 | choice();
    return below ? v % below : 0;
  }
  // Up to n payload bytes.
  Bytes take(std::size_t n) {
    n = std::min(n, back_ - front_);
    Bytes out(p_ + front_, p_ + front_ + n);
    front_ += n;
    return out;
  }
  Bytes rest() { return take(back_ - front_); }
  bool empty() const { return front_ >= back_; }

 private:
  const std::uint8_t* p_;
  std::size_t front_, back_;
};

constexpr std::size_t kMaxPayloads = 48;
constexpr std::size_t kMaxChunks = 32;
constexpr std::size_t kMaxStream = 1 << 16;

struct End {
  std::optional<std::string> error;  // the codec's error text
  std::size_t left = 0;              // bytes held or still announced at the end
  friend bool operator==(const End&, const End&) = default;
};

struct Decoded {
  std::vector<Bytes> frames;
  End end;
};

// Decodes `stream` fed in pieces of the given sizes (taken in turn; none: all at
// once). Each piece alternates between the two decoder entry points.
Decoded decode(const Bytes& stream, const std::vector<std::size_t>& sizes, std::optional<std::size_t> max) {
  bytes_codec::FrameCodec codec;
  if (max) codec.set_max_packet_length(*max);
  net::ByteBuffer in;
  Decoded out;
  std::size_t pos = 0, piece = 0;
  while (pos < stream.size() && !out.end.error) {
    std::size_t take = stream.size() - pos;
    if (!sizes.empty()) take = std::min(take, sizes[piece % sizes.size()]);
    in.append({stream.data() + pos, take});
    pos += take;
    const bool by_length = piece++ % 2 == 1;
    for (;;) {
      if (by_length) {
        auto r = codec.decode_length(in);
        if (!r) {
          out.end.error = r.error().text;
          break;
        }
        if (!r.value()) break;
        out.frames.push_back(in.take_front(*r.value()));
      } else {
        auto r = codec.decode(in);
        if (!r) {
          out.end.error = r.error().text;
          break;
        }
        if (!r.value()) break;
        out.frames.push_back(std::move(*r.value()));
      }
    }
  }
  if (!out.end.error) out.end.left = in.size() + codec.missing(in);
  return out;
}

void check_same(const Decoded& a, const Decoded& b) {
  if (a.frames != b.frames || !(a.end == b.end)) __builtin_trap();
}

// Runs the connection's reader on one end of a socket pair while the chunks are
// written to the other end, one write(2) each, the reader's runtime polled after
// each: no thread, no waiting on a clock.
class SocketRun {
 public:
  SocketRun() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    ipc::UnixStream stream(ctx_);
    stream.assign(asio::local::stream_protocol(), fds[0]);
    conn_.emplace(std::move(stream));
    peer_ = fds[1];
  }
  ~SocketRun() {
    if (peer_ >= 0) close(peer_);
  }

  // Every result of next() up to the end of stream (at most `limit`).
  std::vector<ipc::Outcome<std::optional<ipc::Data>>> read(const Bytes& stream,
                                                           const std::vector<std::size_t>& sizes,
                                                           std::size_t limit) {
    asio::co_spawn(ctx_, reader(limit), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    pump();
    std::size_t pos = 0, piece = 0;
    while (pos < stream.size()) {
      // Listed sizes once each, then the rest in pieces a socket buffer holds.
      std::size_t take = piece < sizes.size() ? sizes[piece] : 8192;
      ++piece;
      take = std::min(take, stream.size() - pos);
      write_piece(stream.data() + pos, take);
      pos += take;
    }
    shutdown(peer_, SHUT_WR);
    for (std::size_t k = 0; !done_ && k < 16; ++k) pump();
    if (!done_) __builtin_trap();  // the reader missed the end of stream
    return std::move(results_);
  }

 private:
  asio::awaitable<void> reader(std::size_t limit) {
    while (results_.size() < limit) {
      auto r = co_await conn_->next();
      const bool end = !r.ok() && r.error() == ipc::kResetByPeer;
      results_.push_back(std::move(r));
      if (end) break;
    }
    done_ = true;
  }

  std::size_t pump() {
    std::size_t ran = 0;
    for (std::size_t n = 1; n > 0;) {
      ctx_.restart();
      n = ctx_.poll();
      ran += n;
    }
    return ran;
  }

  // One write(2) of the piece; only when the socket buffer is full is the rest
  // written after the reader has drained it.
  void write_piece(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = send(peer_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (pump() == 0) __builtin_trap();  // a full socket and a reader that does not read
        continue;
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        __builtin_trap();
      }
      pump();
    }
  }

  asio::io_context ctx_;
  std::optional<ipc::Connection> conn_;
  int peer_ = -1;
  std::vector<ipc::Outcome<std::optional<ipc::Data>>> results_;
  bool done_ = false;
};

void check_socket(const Bytes& stream, const std::vector<std::size_t>& sizes) {
  const Decoded once = decode(stream, {}, std::nullopt);
  if (once.end.error) __builtin_trap();  // no length is too big without a maximum
  SocketRun run;
  auto got = run.read(stream, sizes, once.frames.size() + 2);
  std::size_t i = 0;
  for (const auto& f : once.frames) {
    if (i >= got.size() || !got[i].ok()) __builtin_trap();
    auto want = ipc::de::decode_data(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    if (got[i].value() != want) __builtin_trap();
    ++i;
  }
  if (once.end.left > 0) {
    if (i >= got.size() || got[i].ok() || got[i].error() != "bytes remaining on stream") __builtin_trap();
    ++i;
  }
  if (i + 1 != got.size() || got[i].ok() || got[i].error() != ipc::kResetByPeer) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Split in(data, size);
  const std::uint8_t mode = in.choice();
  const bool raw = mode & 1;
  // The socket run costs most of the time: every other input.
  const bool over_socket = mode & 4;
  std::optional<std::size_t> max;
  if (mode & 2) max = in.choice(1024, 2);

  std::vector<std::size_t> sizes(in.choice(kMaxChunks + 1));
  for (auto& s : sizes) {
    const std::size_t v = in.choice(0x10000, 2);
    s = 1 + (v & 0x8000 ? v % 8 : v % 2048);
  }

  Bytes stream;
  std::vector<Bytes> payloads;
  if (raw) {
    stream = in.rest();
  } else {
    // One buffer for all frames, as a connection's write buffer.
    bytes_codec::FrameCodec codec;
    net::ByteBuffer out;
    while (!in.empty() && payloads.size() < kMaxPayloads && out.size() < kMaxStream) {
      Bytes p;
      switch (in.choice(4)) {
        case 0: p = in.take(in.choice(256)); break;
        case 1: {
          // Long enough for every header length short of four bytes.
          const std::size_t n = in.choice(20000, 2);
          const Bytes b = in.take(1);
          p.assign(n, b.empty() ? 0 : b[0]);
          break;
        }
        case 2: {
          // A message the connection decodes, so that misplaced frame boundaries show.
          const Bytes b = in.take(in.choice(32));
          ipc::Data msg = ipc::data::ClickTime{static_cast<std::int64_t>(b.size())};
          if (in.choice(2)) msg = ipc::data::Theme{std::string(b.begin(), b.end())};
          const std::string text = ipc::encode_data(msg);
          p.assign(text.begin(), text.end());
          break;
        }
        default: break;  // empty
      }
      if (payloads.size() % 2 == 0) {
        if (!codec.encode(std::span<const std::uint8_t>(p), out)) __builtin_trap();
      } else {
        auto room = codec.encode_room(p.size(), out);
        if (!room || room.value().size() != p.size()) __builtin_trap();
        if (!p.empty()) std::memcpy(room.value().data(), p.data(), p.size());
      }
      payloads.push_back(std::move(p));
    }
    stream.assign(out.data(), out.data() + out.size());
  }

  const Decoded once = decode(stream, {}, max);
  check_same(once, decode(stream, sizes, max));
  if (!raw) {
    // Exactly the payloads, up to the first one above the maximum.
    std::size_t ok = 0;
    while (ok < payloads.size() && (!max || payloads[ok].size() <= *max)) ++ok;
    if (once.frames.size() != ok || !std::equal(once.frames.begin(), once.frames.end(), payloads.begin()))
      __builtin_trap();
    const End want = ok < payloads.size() ? End{"Too big packet", 0} : End{};
    if (!(once.end == want)) __builtin_trap();
  }
  if (over_socket) check_socket(stream, sizes);
  return 0;
}
