/*
 * Builds OpenSSL client contexts and gathers the certificates they trust. client_config either
 * switches verification off, or fills the context's store with the table's anchors and then the
 * certificates from load_native_roots before it requires peer verification. Trouble with the
 * system's roots is collected as text and logged, so it does not fail the configuration. The
 * anchor table is process-wide state held in two atomics, and OpenSSL's error queue is cleared
 * after use so that a stale entry is not taken for a later failure.
 */
#include "verifier/verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "verifier/anchors.hpp"

namespace verifier {

namespace {

std::atomic<const Anchor*> g_table{nullptr};
std::atomic<std::size_t> g_table_size{0};

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads every certificate of a PEM file; false when the file cannot be opened.
void read_pem_file(const std::string& path, NativeRoots& out) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    out.errors.push_back("could not load PEM file \"" + path + "\": " + std::strerror(errno));
    return;
  }
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) {
      // Reading stops at the first failure. "No start line" is how OpenSSL reports that no further
      // PEM block follows, so it counts as the normal end and leaves no error text, even for a
      // file without certificates. Other reasons are recorded, and certificates read before them
      // stay in the result.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != PEM_R_NO_START_LINE)
        out.errors.push_back("could not read certificate from \"" + path + "\": " + openssl_error_text());
      ERR_clear_error();
      break;
    }
    out.certs.emplace_back(x);
  }
  BIO_free(bio);
}

}  // namespace

// A null table pointer selects the compiled anchors, which is how passing nullopt to
// set_builtin_anchors restores them.
std::span<const Anchor> builtin_anchors() {
  const Anchor* t = g_table.load();
  if (!t) return compiled_anchors();
  return {t, g_table_size.load()};
}

void set_builtin_anchors(std::optional<std::span<const Anchor>> table) {
  g_table_size.store(table ? table->size() : 0);
  g_table.store(table ? table->data() : nullptr);
}

ClientConfig adopt(SSL_CTX* ctx) { return ClientConfig(ctx, SSL_CTX_free); }

std::string openssl_error_text() {
  // ERR_get_error takes the oldest queued entry. Its reason string is preferred; the longer
  // formatted text in buf stands in when the code has no registered reason.
  unsigned long e = ERR_get_error();
  std::string text = "unknown TLS error";
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

NativeRoots load_native_roots() {
  NativeRoots out;
  const char* file = std::getenv("SSL_CERT_FILE");
  read_pem_file(file ? file : X509_get_default_cert_file(), out);
  if (const char* dir = std::getenv("SSL_CERT_DIR")) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.is_regular_file(ec)) read_pem_file(entry.path().string(), out);
    if (ec) out.errors.push_back("could not read folder \"" + std::string(dir) + "\": " + ec.message());
  }
  return out;
}

std::size_t add_builtin_anchors(X509_STORE* store) {
  std::size_t added = 0;
  for (const auto& a : builtin_anchors()) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy and the table entry stays
    // unchanged.
    const unsigned char* p = a.der;
    Certificate x(d2i_X509(nullptr, &p, static_cast<long>(a.size)));
    // The store takes its own reference, so x can drop its one at the end of each pass. An anchor
    // that does not decode is skipped and not counted.
    if (x && X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

net::Result<ClientConfig, std::string> client_config(bool accept_invalid) {
  auto ctx = adopt(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return net::fail(openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (accept_invalid) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The thirteen schemes in ascending code-point order; OpenSSL leaves out those
    // its security level forbids (the SHA-1 ones).
    static constexpr const char* kSchemes =
        "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:ECDSA+SHA512:"
        "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), kSchemes) != 1) return net::fail(openssl_error_text());
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  add_builtin_anchors(store);
  auto roots = load_native_roots();
  if (!roots.errors.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < roots.errors.size(); ++i)
      list += (i ? ", " : "") + debug_quoted(roots.errors[i]);
    KLOG_WARN(net::log_target::kVerifier, "native root CA certificate loading errors: {}", list + "]");
  }
  for (const auto& c : roots.certs) X509_STORE_add_cert(store, c.get());  // duplicates are fine
  ERR_clear_error();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace verifier
