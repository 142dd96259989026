// A TLS client session over any ByteStream. OpenSSL works on memory buffers that
// this object fills from and drains into the stream below, so a wait abandoned at
// a deadline never leaves a record half-read or half-written.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "net_common/byte_buffer.hpp"
#include "net_common/byte_stream.hpp"
#include "net_common/error.hpp"

namespace tls {

using ClientConfig = std::shared_ptr<SSL_CTX>;

// The read error of a session whose transport ended without the peer's close_notify.
extern const std::error_code kTruncated;

// The system TLS profile: the system's trusted roots only (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), TLS 1.0 and later.
net::Result<ClientConfig, std::string> system_client_config(bool accept_invalid);

class TlsStream final : public net::ByteStream {
 public:
  // `server_name` is sent as SNI when it is a DNS name and checked against the
  // certificate when the configuration verifies peers (as a name or an address).
  static net::Result<std::unique_ptr<TlsStream>, std::string> client(ClientConfig config,
                                                                     std::unique_ptr<net::ByteStream> inner,
                                                                     std::string_view server_name);
  ~TlsStream() override;

  // The error text names the failed check, e.g. "certificate verify failed: self-signed certificate".
  net::Task<net::Status<std::string>> handshake();

  net::Task<std::error_code> wait_readable() override;
  net::Task<std::error_code> wait_writable() override;
  std::size_t read_some(std::span<std::uint8_t> into, std::error_code& ec) override;
  std::size_t write_some(std::span<const std::uint8_t> from, std::error_code& ec) override;
  void close() override;

 private:
  TlsStream(ClientConfig config, std::unique_ptr<net::ByteStream> inner);
  void pump_out();
  std::error_code flush_out();  // would_block while bytes remain
  std::error_code fill_in(bool& eof);
  std::string failure_text();

  ClientConfig config_;
  std::unique_ptr<net::ByteStream> inner_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  net::ByteBuffer out_;
  bool inner_eof_ = false;
};

}  // namespace tls
