#include "websocket/client.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "url/url.hpp"

namespace websocket {
namespace {

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
constexpr std::size_t kMaxResponseHead = 16 << 10;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string accept_for(std::string_view key) {
  std::string in = std::string(key) + std::string(kAcceptGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value lists `token`.
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Checks the server's answer head (without its blank line).
net::Status<ClientError> check_answer(std::string_view head, std::string_view key) {
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (status.size() < 12 || (status.substr(0, 9) != "HTTP/1.1 " && status.substr(0, 9) != "HTTP/1.0 ") ||
      !std::all_of(status.begin() + 9, status.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' '))
    return net::fail(ClientError::protocol("Invalid HTTP response status line"));
  const auto code = static_cast<std::uint16_t>((status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0'));
  if (code != 101) {
    std::string_view reason = status.size() > 13 ? status.substr(13) : std::string_view();
    ClientError e{ClientError::Kind::Http, fmt::format("HTTP error: {}{}{}", code, reason.empty() ? "" : " ", reason),
                  code};
    return net::fail(std::move(e));
  }
  bool upgrade = false, connection = false, accepted = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return net::fail(ClientError::protocol("Invalid HTTP header line"));
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (iequals(name, "Upgrade")) upgrade = iequals(value, "websocket");
    else if (iequals(name, "Connection")) connection = lists_token(value, "upgrade");
    else if (iequals(name, "Sec-WebSocket-Accept")) accepted = value == accept_for(key);
    else if (iequals(name, "Sec-WebSocket-Protocol"))
      return net::fail(ClientError::protocol("Server sent a subprotocol but none was requested"));
    else if (iequals(name, "Sec-WebSocket-Extensions"))
      return net::fail(ClientError::protocol("Server sent an extension but none was requested"));
  }
  if (!upgrade) return net::fail(ClientError::protocol("Missing, duplicated or incorrect header upgrade"));
  if (!connection) return net::fail(ClientError::protocol("Missing, duplicated or incorrect header connection"));
  if (!accepted) return net::fail(ClientError::protocol("Key mismatched in Sec-WebSocket-Accept header"));
  return {};
}

// Codes a peer may send in a close frame (RFC 6455 section 7.4 and the registry).
bool close_code_allowed(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string ClientError::debug() const {
  static constexpr const char* kNames[] = {"Url", "Io", "Tls", "Http", "Protocol", "Capacity", "Closed", "Utf8"};
  return fmt::format("{}(\"{}\")", kNames[static_cast<int>(kind)], text);
}
ClientError ClientError::io(const std::error_code& ec) { return {Kind::Io, "IO error: " + net::system_text(ec)}; }
ClientError ClientError::protocol(std::string_view what) {
  return {Kind::Protocol, std::string(what)};
}
ClientError ClientError::closed() { return {Kind::Closed, "Trying to work with closed connection"}; }

net::Result<Target, ClientError> parse_target(std::string_view text, bool* scheme_ok) {
  auto u = url::parse(text);
  if (!u) return net::fail(ClientError{ClientError::Kind::Url, "URL error: " + std::string(url::error_text(u.error()))});
  if (!u->host || u->host->empty())
    return net::fail(ClientError{ClientError::Kind::Url, "URL error: No host name in the URL"});
  *scheme_ok = u->scheme == "ws" || u->scheme == "wss";
  Target t;
  t.secure = u->scheme == "wss";
  t.host = *u->host;
  t.port = u->port.value_or(t.secure ? 443 : 80);
  t.authority = *u->host + (u->port ? ":" + std::to_string(*u->port) : "");
  t.resource = (u->path.empty() ? "/" : u->path) + (u->query ? "?" + *u->query : "");
  return t;
}

net::Task<net::Result<Connection, ClientError>> Connection::open(std::unique_ptr<net::ByteStream> io,
                                                                 const Target& target) {
  Connection c(std::move(io));
  std::uint8_t nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  const std::string key = base64(nonce);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      target.resource, target.authority, key);
  c.write_.append({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (auto sent = co_await c.flush(); !sent) co_return net::fail(sent.take_error());

  for (;;) {
    std::string_view got(reinterpret_cast<const char*>(c.read_.data()), c.read_.size());
    if (auto end = got.find("\r\n\r\n"); end != std::string_view::npos) {
      auto checked = check_answer(got.substr(0, end), key);
      if (!checked) co_return net::fail(checked.take_error());
      c.read_.consume(end + 4);  // frames sent right after the answer stay buffered
      co_return std::move(c);
    }
    if (c.read_.size() > kMaxResponseHead) co_return net::fail(ClientError::protocol("Handshake answer too long"));
    c.read_.reserve(4096);
    std::error_code ec;
    std::size_t n = c.io_->read_some(c.read_.writable(), ec);
    if (!ec && n == 0) co_return net::fail(ClientError::protocol("Handshake not finished"));
    if (!ec) {
      c.read_.commit(n);
      continue;
    }
    if (!net::would_block(ec)) co_return net::fail(ClientError::io(ec));
    if (ec = co_await c.io_->wait_readable(); ec) co_return net::fail(ClientError::io(ec));
  }
}

net::Result<std::optional<Connection::Frame>, ClientError> Connection::peek_frame() {
  const std::size_t have = read_.size();
  if (have < 2) return std::optional<Frame>();
  const std::uint8_t b0 = read_[0], b1 = read_[1];
  Frame f{(b0 & 0x80) != 0, static_cast<std::uint8_t>(b0 & 0x0F), 2, b1 & 0x7Fu};
  if (b0 & 0x70) return net::fail(ClientError::protocol("Reserved bits are non-zero"));
  if (b1 & 0x80) return net::fail(ClientError::protocol("Received a masked frame from server"));
  const bool control = f.opcode >= 0x8;
  if (control && f.opcode > kPong)
    return net::fail(ClientError::protocol(fmt::format("Unknown control frame type {}", f.opcode)));
  if (!control && f.opcode > kBinary)
    return net::fail(ClientError::protocol(fmt::format("Unknown data frame type {}", f.opcode)));
  if (control && !f.fin) return net::fail(ClientError::protocol("Fragmented control frame"));
  if (control && f.length > 125)
    return net::fail(ClientError::protocol("Control frame too big (payload must be 125 bytes or less)"));
  std::uint64_t length = f.length;
  if (f.length >= 126) {
    f.header = f.length == 126 ? 4 : 10;
    if (have < f.header) return std::optional<Frame>();
    length = 0;
    for (std::size_t i = 2; i < f.header; ++i) length = (length << 8) | read_[i];
  }
  if (length > kMaxFrameSize)
    return net::fail(ClientError{ClientError::Kind::Capacity,
                                 fmt::format("Space limit exceeded: Frame too long: {} > {}", length, kMaxFrameSize)});
  f.length = static_cast<std::size_t>(length);
  if (!control) {
    if (f.opcode == kContinuation && !message_opcode_)
      return net::fail(ClientError::protocol("Continue frame but nothing to continue"));
    if (f.opcode != kContinuation && message_opcode_)
      return net::fail(ClientError::protocol("Received new data frame but expected continuation"));
    const std::size_t total = message_.size() + f.length;
    if (total > kMaxMessageSize)
      return net::fail(ClientError{ClientError::Kind::Capacity,
                                   fmt::format("Space limit exceeded: Message too long: {} > {}", total, kMaxMessageSize)});
  }
  if (have - f.header < f.length) {
    read_.reserve(f.header + f.length - have);  // room for the rest of the frame
    return std::optional<Frame>();
  }
  return std::optional<Frame>(f);
}

net::Task<net::Result<Message, ClientError>> Connection::read() {
  if (state_ == State::CloseReceived) state_ = State::Closed;
  if (state_ == State::Closed) co_return net::fail(ClientError::closed());
  for (;;) {
    auto frame = peek_frame();
    if (!frame) co_return net::fail(fail(frame.take_error()));
    if (!*frame) {
      try_flush();  // answers to pings go out while we wait
      if (write_.size() > kWriteBufferLimit) {
        // The peer does not take what we owe it: read nothing more until it does.
        std::error_code ec = co_await io_->wait_writable();
        if (ec == std::errc::operation_canceled) co_return net::fail(ClientError::io(ec));
        if (ec) co_return net::fail(fail(ClientError::io(ec)));
        if (ec = try_flush(); ec && !net::would_block(ec)) co_return net::fail(fail(ClientError::io(ec)));
        continue;
      }
      if (read_.spare() < kReadBufferSize / 4) read_.reserve(kReadBufferSize);
      std::error_code ec;
      std::size_t n = io_->read_some(read_.writable(), ec);
      if (!ec && n == 0) co_return net::fail(fail(ClientError::protocol("Connection reset without closing handshake")));
      if (!ec) {
        read_.commit(n);
        continue;
      }
      if (!net::would_block(ec)) co_return net::fail(fail(ClientError::io(ec)));
      if (ec = co_await io_->wait_readable(); ec) {
        // An abandoned read (its deadline passed) leaves the connection as it was.
        if (ec == std::errc::operation_canceled) co_return net::fail(ClientError::io(ec));
        co_return net::fail(fail(ClientError::io(ec)));
      }
      continue;
    }
    const Frame f = **frame;
    std::span<const std::uint8_t> payload = read_.bytes().subspan(f.header, f.length);
    switch (f.opcode) {
      case kPing:
        // A newer ping replaces an unanswered one: one pong at most waits for the peer.
        if (state_ == State::Open) pending_pong_.emplace(payload.begin(), payload.end());
        read_.consume(f.header + f.length);
        continue;
      case kPong:
        read_.consume(f.header + f.length);
        continue;
      case kClose: {
        if (f.length == 1) co_return net::fail(fail(ClientError::protocol("Invalid close sequence")));
        pending_pong_.reset();
        if (f.length >= 2) {
          const unsigned code = (unsigned{payload[0]} << 8) | payload[1];
          const auto reason = payload.subspan(2);
          std::optional<std::uint16_t> refusal;
          std::string why;
          if (!close_code_allowed(code)) {
            refusal = 1002;
            why = fmt::format("Invalid close code {}", code);
          } else if (!text::utf8::valid({reinterpret_cast<const char*>(reason.data()), reason.size()})) {
            refusal = 1007;
            why = "Invalid UTF-8 in the close reason";
          }
          if (refusal) {
            const std::uint8_t body[2] = {static_cast<std::uint8_t>(*refusal >> 8), static_cast<std::uint8_t>(*refusal)};
            read_.consume(f.header + f.length);
            queue_frame(kClose, body);
            try_flush();
            co_return net::fail(fail(ClientError::protocol(why)));
          }
        }
        queue_frame(kClose, payload.first(std::min<std::size_t>(f.length, 2)));
        Bytes body(payload.begin(), payload.end());
        read_.consume(f.header + f.length);
        state_ = State::CloseReceived;
        try_flush();
        co_return Message{Message::Kind::Close, std::move(body)};
      }
      default:
        break;
    }
    if (f.opcode != kContinuation) message_opcode_ = f.opcode;
    message_.insert(message_.end(), payload.begin(), payload.end());
    read_.consume(f.header + f.length);
    if (!f.fin) continue;
    const bool text = *message_opcode_ == kText;
    message_opcode_.reset();
    Bytes body = std::move(message_);
    message_ = Bytes();
    shrink_buffers();
    if (text && !text::utf8::valid({reinterpret_cast<const char*>(body.data()), body.size()}))
      co_return net::fail(fail(ClientError{ClientError::Kind::Utf8, "UTF-8 encoding error"}));
    co_return Message{text ? Message::Kind::Text : Message::Kind::Binary, std::move(body)};
  }
}

void Connection::queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::uint8_t head[14];
  std::size_t n = 0;
  head[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint64_t len = payload.size();
  if (len < 126) {
    head[n++] = static_cast<std::uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    head[n++] = 0x80 | 126;
    head[n++] = static_cast<std::uint8_t>(len >> 8);
    head[n++] = static_cast<std::uint8_t>(len);
  } else {
    head[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<std::uint8_t>(len >> shift);
  }
  std::uint8_t mask[4];
  randombytes_buf(mask, sizeof mask);
  std::memcpy(head + n, mask, 4);
  n += 4;
  write_.append({head, n});
  write_.reserve(payload.size());
  auto out = write_.writable();
  for (std::size_t i = 0; i < payload.size(); ++i) out[i] = payload[i] ^ mask[i & 3];
  write_.commit(payload.size());
}

void Connection::shrink_buffers() {
  if (read_.capacity() > 2 * kReadBufferSize && read_.size() <= kReadBufferSize) {
    net::ByteBuffer smaller(kReadBufferSize);
    smaller.append(read_.bytes());
    read_ = std::move(smaller);
  }
  if (write_.empty() && write_.capacity() > 2 * kWriteBufferSize) write_ = net::ByteBuffer();
}

std::error_code Connection::try_flush() {
  if (write_.empty() && pending_pong_ && state_ == State::Open) {
    queue_frame(kPong, *pending_pong_);
    pending_pong_.reset();
  }
  while (!write_.empty()) {
    std::error_code ec;
    std::size_t n = io_->write_some(write_.bytes(), ec);
    if (ec) return ec;
    if (n == 0) return std::make_error_code(std::errc::broken_pipe);
    write_.consume(n);
  }
  return {};
}

net::Task<net::Status<ClientError>> Connection::flush() {
  for (;;) {
    std::error_code ec = try_flush();
    if (!ec) co_return net::Status<ClientError>{};
    if (!net::would_block(ec)) co_return net::fail(ClientError::io(ec));
    if (ec = co_await io_->wait_writable(); ec) co_return net::fail(ClientError::io(ec));
  }
}

net::Task<net::Status<ClientError>> Connection::write_binary(std::span<const std::uint8_t> payload) {
  if (state_ == State::Closed) co_return net::fail(ClientError::closed());
  if (state_ == State::CloseReceived) co_return net::fail(ClientError::protocol("Sending after closing is not allowed"));
  queue_frame(kBinary, payload);
  auto flushed = co_await flush();
  if (flushed) shrink_buffers();
  co_return flushed;
}

}  // namespace websocket
