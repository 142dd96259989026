// The websocket client's opening handshake and frame reader against a server that sends
// the input: "@ACCEPT@" in it stands for the accept value of the key the client sent, so
// that inputs get past the handshake to the frames. Messages keep the carrier's limits,
// text is valid UTF-8, and after a failure or a close the connection stays closed.
#include <openssl/sha.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "scripted_stream.hpp"
#include "text/utf8.hpp"
#include "websocket/client.hpp"

namespace {

std::string accept_for(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

void fill_accept(std::string& script, const std::string& written) {
  constexpr std::string_view kField = "Sec-WebSocket-Key: ";
  auto at = written.find(kField);
  if (at == std::string::npos) return;
  auto end = written.find("\r\n", at);
  std::string accept = accept_for(std::string_view(written).substr(at + kField.size(), end - at - kField.size()));
  if (auto mark = script.find("@ACCEPT@"); mark != std::string::npos) script.replace(mark, 8, accept);
}

// The handshake, then up to 64 messages; true when the handshake passed.
net::Task<bool> session(std::unique_ptr<net::ByteStream> io) {
  websocket::Target target;
  target.host = "peer.test";
  target.port = 80;
  target.authority = "peer.test";
  target.resource = "/ws";
  auto opened = co_await websocket::Connection::open(std::move(io), target);
  if (!opened) {
    const auto& e = opened.error();
    if (e.text.empty()) std::abort();
    if ((e.kind == websocket::ClientError::Kind::Http) != e.http_status.has_value()) std::abort();
    co_return false;
  }
  websocket::Connection c = std::move(opened.value());
  for (int i = 0; i < 64; ++i) {
    auto m = co_await c.read();
    if (!m) {
      if (!c.closed()) std::abort();
      auto again = co_await c.read();
      if (again || again.error().kind != websocket::ClientError::Kind::Closed) std::abort();
      break;
    }
    if (m->payload.size() > websocket::kMaxMessageSize) std::abort();
    if (m->kind == websocket::Message::Kind::Text &&
        !text::utf8::valid({reinterpret_cast<const char*>(m->payload.data()), m->payload.size()}))
      std::abort();
    if (m->kind == websocket::Message::Kind::Close) {
      auto after = co_await c.read();
      if (after || !c.closed()) std::abort();
      break;
    }
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [piece, script] = fuzzing::split_input(data, size);
  auto owned = std::make_unique<fuzzing::ScriptedStream>(std::move(script), piece);
  owned->before_read = fill_accept;
  fuzzing::run(session(std::move(owned)));
  return 0;
}
