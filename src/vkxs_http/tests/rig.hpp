// The loopback HTTP rig: two test CAs (A, trusted as the system's roots; B, a
// built-in anchor of the standalone profile) with certificates from the openssl CLI,
// an expired certificate from python3-cryptography, and one nginx process with a
// server per TLS case, whose handshakes and requests land in one event log.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../libs/vkx_common/src/proxy/tests/fixtures.hpp"
#include "support/temp_home.hpp"
#include "verifier/anchors.hpp"

namespace http_rig {

using namespace proxy_tests;

// The DER bytes of the first certificate of a PEM file.
inline std::vector<unsigned char> der_of(const std::string& pem_path) {
  std::vector<unsigned char> out;
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return out;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return out;
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  return out;
}

// One nginx server: its TLS set-up and extra directives of its server block, in
// which "{name}" stands for the port of the server of that name.
struct Server {
  std::string name;
  bool tls = true;
  std::string cert, key;
  bool tls10_only = false;
  std::string extra;
  std::uint16_t port = 0;
};

class Rig {
 public:
  // Trust as the two profiles see it: SSL_CERT_FILE names CA-A (the system roots,
  // which the standalone profile adds too), CA-B is the only built-in anchor.
  Rig() {
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::filesystem::create_directories(dir / "www");
    a = std::make_unique<Pki>(dir / "a");
    b = std::make_unique<Pki>(dir / "b", "Korvane Test CA B");
    ok = a->ok && b->ok && make_expired();
    anchor_der = der_of(b->ca);
    anchor = verifier::Anchor{anchor_der.data(), anchor_der.size()};
    verifier::set_builtin_anchors(std::span<const verifier::Anchor>(&anchor, 1));
  }
  ~Rig() {
    nginx.reset();
    verifier::set_builtin_anchors(std::nullopt);
  }

  // Starts nginx with `servers` (ports filled in); false when it does not come up.
  // A free port may be taken by a test running beside this one before nginx binds
  // it: then nginx stops with an "[emerg]" line, and another set of ports is tried.
  bool start(const std::vector<Server>& list) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      nginx.reset();
      std::filesystem::remove(dir / "events.log");
      if (start_once(list)) return true;
    }
    return false;
  }

  std::uint16_t port(const std::string& name) const { return servers.at(name).port; }
  std::string url(const std::string& name, const std::string& path = "/") const {
    return std::string(servers.at(name).tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port(name)) + path;
  }
  // Writes a file that the servers serve at `path`.
  void serve(const std::string& path, const std::string& bytes) const {
    auto file = dir / "www" / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    korvane::testing::write_file(file, bytes);
  }

  // The events of one server in order: "refused <alert>" for a handshake the client
  // gave up, "<protocol> <method> <uri> <status> [<via>]" for a request. Waits
  // (bounded) until at least `at_least` are there, since nginx logs after it answers.
  std::vector<std::string> events(const std::string& name, std::size_t at_least = 0) const {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      out = read_events(name);
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  korvane::testing::TempHome home;
  std::filesystem::path dir{std::getenv("HOME")};
  std::unique_ptr<Pki> a, b;
  std::string expired_cert, expired_key;
  bool ok = false;
  ScopedEnv system_roots{"SSL_CERT_FILE", (dir / "a" / "ca.crt").string()};

 private:
  bool start_once(std::vector<Server> list) {
    std::string conf =
        "master_process off;\npid " + p("nginx.pid") + ";\nerror_log " + p("events.log") +
        " info;\nevents { worker_connections 64; }\nhttp {\n"
        "  client_body_temp_path " + p("t1") + "; proxy_temp_path " + p("t2") + "; fastcgi_temp_path " + p("t3") +
        "; uwsgi_temp_path " + p("t4") + "; scgi_temp_path " + p("t5") + ";\n"
        "  log_format rig 'ACCESS $server_port $ssl_protocol $request_method $uri $status [$http_via]';\n"
        "  access_log " + p("events.log") + " rig;\n  default_type application/json;\n  root " + p("www") + ";\n";
    for (auto& s : list) s.port = free_port();
    for (auto& s : list) {
      for (const auto& other : list)
        for (std::size_t at; (at = s.extra.find("{" + other.name + "}")) != std::string::npos;)
          s.extra.replace(at, other.name.size() + 2, std::to_string(other.port));
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(s.port) + (s.tls ? " ssl" : "") + ";\n";
      if (s.tls) {
        conf += "    ssl_certificate " + s.cert + ";\n    ssl_certificate_key " + s.key + ";\n";
        conf += s.tls10_only ? "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
                             : "    ssl_protocols TLSv1.2 TLSv1.3;\n";
      }
      conf += "    keepalive_timeout 0;\n" + s.extra + "  }\n";
      servers.insert_or_assign(s.name, s);
    }
    conf += "}\n";
    auto path = write_file(dir / "nginx.conf", conf);
    auto program = find_program({"nginx"});
    if (program.empty()) return false;
    nginx = std::make_unique<Daemon>(
        std::vector<std::string>{program, "-p", dir.string(), "-c", path, "-e", p("events.log"), "-g", "daemon off;"},
        list.front().port);
    if (!nginx->ready() || read_file_text(p("events.log")).find("[emerg]") != std::string::npos) return false;
    for (const auto& s : list)
      if (!can_connect(s.port)) return false;
    return true;
  }

  std::string p(const char* name) const { return (dir / name).string(); }

  bool make_expired() {
    expired_cert = p("expired.crt");
    expired_key = p("expired.key");
    korvane::testing::run_python(
        "import datetime, ipaddress\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.x509.oid import NameOID\n"
        "ca_key = serialization.load_pem_private_key(open('" + (dir / "a" / "ca.key").string() + "','rb').read(), None)\n"
        "ca = x509.load_pem_x509_certificate(open('" + (dir / "a" / "ca.crt").string() + "','rb').read())\n"
        "key = ec.generate_private_key(ec.SECP256R1())\n"
        "now = datetime.datetime.utcnow()\n"
        "cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'localhost')]))\n"
        "  .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())\n"
        "  .not_valid_before(now - datetime.timedelta(days=30)).not_valid_after(now - datetime.timedelta(days=1))\n"
        "  .add_extension(x509.SubjectAlternativeName([x509.DNSName('localhost'), x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]), False)\n"
        "  .sign(ca_key, hashes.SHA256()))\n"
        "open('" + expired_cert + "','wb').write(cert.public_bytes(serialization.Encoding.PEM))\n"
        "open('" + expired_key + "','wb').write(key.private_bytes(serialization.Encoding.PEM,"
        " serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))\n");
    return std::filesystem::exists(expired_cert);
  }

  std::vector<std::string> read_events(const std::string& name) const {
    std::vector<std::string> out;
    const std::string port_text = std::to_string(port(name));
    std::istringstream in(read_file_text(p("events.log")));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ACCESS " + port_text + " ")) {
        out.push_back(line.substr(8 + port_text.size()));
      } else if (line.find("SSL_do_handshake() failed") != std::string::npos &&
                 line.find("server: 127.0.0.1:" + port_text) != std::string::npos) {
        out.push_back("refused " + handshake_reason(line));
      }
    }
    return out;
  }

  // "unknown ca" from "...SSL routines::tlsv1 alert unknown ca:SSL alert number 48)",
  // "unsupported protocol" from "...SSL routines::unsupported protocol)".
  static std::string handshake_reason(const std::string& line) {
    auto from = line.find("routines::");
    if (from == std::string::npos) return "?";
    std::string r = line.substr(from + 10, line.find(')', from) - from - 10);
    r = r.substr(0, r.find(":SSL alert"));
    for (const char* prefix : {"tlsv1 alert ", "sslv3 alert "})
      if (r.starts_with(prefix)) r = r.substr(std::string_view(prefix).size());
    return r;
  }

  std::vector<unsigned char> anchor_der;
  verifier::Anchor anchor{};
  std::map<std::string, Server> servers;
  std::unique_ptr<Daemon> nginx;
};

}  // namespace http_rig
