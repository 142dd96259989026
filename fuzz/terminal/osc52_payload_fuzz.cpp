// The payload of a remote program's clipboard write (OSC 52): the strict decoder takes only
// padded standard Base64 of valid UTF-8. Each input is checked against the decoder's own
// rules written out here, and, while python3 is there, against Python's strict decoding
// (base64.b64decode with validate=True, then strict UTF-8) in a helper process. Python is
// laxer in one way only: it takes surplus "=" after a whole quad.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

namespace {

using korvane::Osc52Decoded;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "osc52 payload: %s\n", what);
  std::abort();
}

// Standard Base64 with padding: whole quads of the alphabet, "=" only as the last one or
// two characters.
bool strictBase64(const std::string& p) {
  if (p.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!p.empty() && p.back() == '=') pad = p.size() >= 2 && p[p.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < p.size() - pad; ++i) {
    const char c = p[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool validUtf8(const QByteArray& b) {
  qsizetype i = 0;
  while (i < b.size()) {
    const auto c = uint8_t(b[i]);
    const int n = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (n < 0) return false;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= b.size()) return false;
      const auto d = uint8_t(b[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// A python3 process that decodes each length-prefixed payload it reads and answers with a
// flag and the decoded bytes.
class PythonOracle {
 public:
  PythonOracle() {
    if (::access(kPython, X_OK) != 0) return;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(kPython, kPython, "-c", kScript, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~PythonOracle() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && to_ >= 0; }
  // The decoded bytes, or none when Python refuses the payload.
  std::optional<QByteArray> decode(const std::string& payload) {
    const uint32_t n = uint32_t(payload.size());
    if (!writeAll(&n, 4) || !writeAll(payload.data(), payload.size())) fail("python3 went away");
    char ok = 0;
    uint32_t len = 0;
    if (!readAll(&ok, 1) || !readAll(&len, 4)) fail("python3 went away");
    QByteArray bytes(qsizetype(len), '\0');
    if (len && !readAll(bytes.data(), len)) fail("python3 went away");
    if (!ok) return std::nullopt;
    return bytes;
  }

 private:
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kScript = R"(
import base64, binascii, struct, sys
i, o = sys.stdin.buffer, sys.stdout.buffer
while True:
    h = i.read(4)
    if len(h) < 4:
        break
    p = i.read(struct.unpack('<I', h)[0])
    try:
        b = base64.b64decode(p, validate=True)
        b.decode('utf-8', 'strict')
        o.write(b'\x01' + struct.pack('<I', len(b)) + b)
    except (binascii.Error, UnicodeDecodeError, ValueError):
        o.write(b'\x00' + struct.pack('<I', 0))
    o.flush()
)";
  bool writeAll(const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(to_, c, n);
      if (w <= 0) return false;
      c += w;
      n -= std::size_t(w);
    }
    return true;
  }
  bool readAll(void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(from_, c, n);
      if (r <= 0) return false;
      c += r;
      n -= std::size_t(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Inputs above this size are checked without Python (the pipe would be the run's cost).
constexpr std::size_t kOracleLimit = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PythonOracle python;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const QByteArray bytes = QByteArray::fromStdString(payload);
  const Osc52Decoded d = korvane::decodeOsc52Payload(bytes);
  const bool oversized = qsizetype(size) > korvane::kOsc52MaxPayloadChars;
  if (oversized != (d.error == Osc52Decoded::Error::oversized)) fail("oversized only past the cap");
  if (oversized) return 0;
  const QByteArray raw = QByteArray::fromBase64(bytes);
  const bool valid = strictBase64(payload) && validUtf8(raw);
  if (valid != (d.error == Osc52Decoded::Error::none)) fail("accepts exactly strict Base64 of UTF-8");
  if (valid && d.text.toUtf8() != raw) fail("the text is the decoded bytes");
  if (!valid && !d.text.isEmpty()) fail("no text with an error");
  if (python.running() && size <= kOracleLimit) {
    const std::optional<QByteArray> theirs = python.decode(payload);
    if (valid) {
      if (!theirs) fail("python3 refuses what the decoder takes");
      if (*theirs != d.text.toUtf8()) fail("python3 decodes other bytes");
    } else if (theirs) {
      // Python also takes surplus "=" after a whole quad ("YWJj=", "YQ===="); without
      // them the payload must be one the decoder takes, with the same bytes.
      std::string trimmed = payload;
      while (!trimmed.empty() && trimmed.back() == '=' && !strictBase64(trimmed)) trimmed.pop_back();
      const QByteArray rest = QByteArray::fromStdString(trimmed);
      const Osc52Decoded again = korvane::decodeOsc52Payload(rest);
      if (trimmed.size() == payload.size() || again.error != Osc52Decoded::Error::none ||
          again.text.toUtf8() != *theirs)
        fail("python3 takes a payload the decoder refuses");
    }
  }
  return 0;
}
