// The client configuration of the standalone TLS profile: built-in anchors followed
// by the system's root certificates, or no certificate checks at all.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "net_common/result.hpp"

namespace verifier {

using ClientConfig = std::shared_ptr<SSL_CTX>;
ClientConfig adopt(SSL_CTX* ctx);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

struct NativeRoots {
  std::vector<Certificate> certs;
  std::vector<std::string> errors;
};
// The system's trusted roots: the bundle named by SSL_CERT_FILE (else OpenSSL's
// default file) and, when SSL_CERT_DIR is set, the certificates in that folder.
NativeRoots load_native_roots();

// Appends the built-in anchors in table order; returns how many were added.
std::size_t add_builtin_anchors(X509_STORE* store);

// A fresh configuration per call. With `accept_invalid` every certificate is
// accepted; otherwise chains must end at a built-in or system anchor.
net::Result<ClientConfig, std::string> client_config(bool accept_invalid);

// The last OpenSSL error as text (the queue is emptied).
std::string openssl_error_text();

}  // namespace verifier
