#include "tls/stream.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "net_common/asio.hpp"

namespace tls {

namespace {

std::string last_error() {
  unsigned long e = ERR_get_error();
  std::string text = "TLS error";
  if (e) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

bool is_ip_literal(std::string_view name) {
  boost::system::error_code ec;
  net::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

const std::error_code kProtocolError = std::make_error_code(std::errc::protocol_error);

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int) const override { return "peer closed connection without sending TLS close_notify"; }
};
const TlsCategory kTlsCategory;

}  // namespace

const std::error_code kTruncated{1, kTlsCategory};

namespace {

}  // namespace

net::Result<ClientConfig, std::string> system_client_config(bool accept_invalid) {
  ClientConfig ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return net::fail(last_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  // TLS 1.0 and 1.1 need the lowest security level in OpenSSL 3, but that level is
  // for the handshake only: certificates are still checked at the system's default
  // level (key sizes, signature digests), which a fresh context reports.
  const int certificate_level = SSL_CTX_get_security_level(ctx.get());
  if (SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1) return net::fail(last_error());
  X509_VERIFY_PARAM_set_auth_level(SSL_CTX_get0_param(ctx.get()), certificate_level);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return net::fail(last_error());
  SSL_CTX_set_verify(ctx.get(), accept_invalid ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

TlsStream::TlsStream(ClientConfig config, std::unique_ptr<net::ByteStream> inner)
    : config_(std::move(config)), inner_(std::move(inner)), out_(8192) {}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

net::Result<std::unique_ptr<TlsStream>, std::string> TlsStream::client(ClientConfig config,
                                                                       std::unique_ptr<net::ByteStream> inner,
                                                                       std::string_view server_name) {
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(config), std::move(inner)));
  s->ssl_ = SSL_new(s->config_.get());
  if (!s->ssl_) return net::fail(last_error());
  s->rbio_ = BIO_new(BIO_s_mem());
  s->wbio_ = BIO_new(BIO_s_mem());
  if (!s->rbio_ || !s->wbio_) {
    BIO_free(s->rbio_);
    BIO_free(s->wbio_);
    s->rbio_ = s->wbio_ = nullptr;
    return net::fail(last_error());
  }
  // An empty input buffer means "try again", not the end of the stream.
  BIO_set_mem_eof_return(s->rbio_, -1);
  SSL_set_bio(s->ssl_, s->rbio_, s->wbio_);
  SSL_set_connect_state(s->ssl_);
  SSL_set_mode(s->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string name(server_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return net::fail(last_error());
  } else {
    if (SSL_set_tlsext_host_name(s->ssl_, name.c_str()) != 1) return net::fail(last_error());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s->ssl_, name.c_str()) != 1) return net::fail(last_error());
  }
  return s;
}

void TlsStream::pump_out() {
  std::size_t pending;
  while ((pending = BIO_ctrl_pending(wbio_)) > 0) {
    out_.reserve(pending);
    int n = BIO_read(wbio_, out_.writable().data(), static_cast<int>(std::min<std::size_t>(pending, out_.spare())));
    if (n <= 0) break;
    out_.commit(static_cast<std::size_t>(n));
  }
}

std::error_code TlsStream::flush_out() {
  pump_out();
  while (!out_.empty()) {
    std::error_code ec;
    std::size_t n = inner_->write_some(out_.bytes(), ec);
    if (ec) return ec;
    if (n == 0) return std::make_error_code(std::errc::broken_pipe);
    out_.consume(n);
  }
  return {};
}

std::error_code TlsStream::fill_in(bool& eof) {
  std::uint8_t buf[16384];
  std::error_code ec;
  std::size_t n = inner_->read_some(buf, ec);
  if (ec) return ec;
  if (n == 0) {
    eof = inner_eof_ = true;
    return {};
  }
  BIO_write(rbio_, buf, static_cast<int>(n));
  return {};
}

std::string TlsStream::failure_text() {
  long verify = SSL_get_verify_result(ssl_);
  std::string text = last_error();
  if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  return text;
}

net::Task<net::Status<std::string>> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Whatever the handshake produced goes out before we wait for the answer.
    for (;;) {
      auto ec = flush_out();
      if (!ec) break;
      if (!net::would_block(ec)) co_return net::fail(ec.message());
      ec = co_await inner_->wait_writable();
      if (ec) co_return net::fail(ec.message());
    }
    if (r == 1) co_return net::Status<std::string>{};
    if (err != SSL_ERROR_WANT_READ) co_return net::fail(failure_text());
    for (;;) {
      bool eof = false;
      auto ec = fill_in(eof);
      if (eof) co_return net::fail(std::string("unexpected end of file during the TLS handshake"));
      if (!ec) break;
      if (!net::would_block(ec)) co_return net::fail(ec.message());
      ec = co_await inner_->wait_readable();
      if (ec) co_return net::fail(ec.message());
    }
  }
}

net::Task<std::error_code> TlsStream::wait_readable() {
  // Ciphertext still owed to the peer goes first: the answer may depend on it.
  for (;;) {
    auto ec = flush_out();
    if (!ec) break;
    if (!net::would_block(ec)) co_return ec;
    ec = co_await inner_->wait_writable();
    if (ec) co_return ec;
  }
  if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0 || inner_eof_) co_return std::error_code{};
  co_return co_await inner_->wait_readable();
}

net::Task<std::error_code> TlsStream::wait_writable() {
  if (out_.empty() && BIO_ctrl_pending(wbio_) == 0) co_return std::error_code{};
  co_return co_await inner_->wait_writable();
}

std::size_t TlsStream::read_some(std::span<std::uint8_t> into, std::error_code& ec) {
  ec.clear();
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return n;
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      ec = kProtocolError;
      return 0;
    }
    if (auto fe = flush_out(); fe && !net::would_block(fe)) {
      ec = fe;
      return 0;
    }
    // The transport ended without the peer's close_notify: what came before may be
    // cut short, so this is not the end of the stream.
    if (inner_eof_) {
      ec = kTruncated;
      return 0;
    }
    bool eof = false;
    auto fe = fill_in(eof);
    if (eof) {
      ec = kTruncated;
      return 0;
    }
    if (fe) {
      ec = fe;
      return 0;
    }
  }
}

std::size_t TlsStream::write_some(std::span<const std::uint8_t> from, std::error_code& ec) {
  ec.clear();
  if (auto fe = flush_out(); fe) {
    ec = fe;
    return 0;
  }
  if (from.empty()) return 0;
  ERR_clear_error();
  std::size_t n = 0;
  // The memory buffer takes any amount, so each call commits at most one record.
  if (SSL_write_ex(ssl_, from.data(), std::min<std::size_t>(from.size(), 16384), &n) != 1) {
    ERR_clear_error();
    ec = kProtocolError;
    return 0;
  }
  if (auto fe = flush_out(); fe && !net::would_block(fe)) {
    ec = fe;
    return 0;
  }
  return n;
}

void TlsStream::close() {
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    SSL_shutdown(ssl_);
    (void)flush_out();
  }
  inner_->close();
}

}  // namespace tls
