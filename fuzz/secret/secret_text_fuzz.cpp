// Stored-secret texts from a file: opening, the hashed-storage opener, strict Base64 and
// the permanent-password checks must hold their invariants on any input.
#include "config/machine_seal.hpp"
#include "config/permanent_password.hpp"
#include "sandbox.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ps = password_security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::enter_sandbox();
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Strict decoding allows one text per byte string: whatever decodes must encode back to exactly
  // the input.
  if (auto raw = ps::base64_decode(text); raw && ps::base64_encode(*raw) != text) std::abort();

  const ps::Opened o = ps::decrypt_text(text);
  // An opened text never asks to be stored again. One that did not open comes back unchanged and
  // asks for storing exactly when it is non-empty and does not look sealed.
  if (o.decrypted && o.should_store) std::abort();
  if (!o.decrypted && o.text != text) std::abort();
  if (text.empty() && (o.decrypted || o.should_store)) std::abort();
  if (!text.empty() && !o.decrypted && o.should_store == ps::looks_sealed(text)) std::abort();

  const ps::Opened h = ps::decrypt_hashed_text(text);
  // Unlike the opener above, this one marks whatever it cannot open for storing, the empty text
  // included.
  if (!h.decrypted && (!h.should_store || h.text != text)) std::abort();

  if (auto hash = permanent_password::decode_hash(text); hash && !h.decrypted) std::abort();
  // The checks below only have to return. Odd input lengths get a salt and even ones none, so both
  // cases are reached.
  config::Config r;
  r.password = text;
  r.salt = size % 2 ? "salt" : "";
  (void)permanent_password::validate(r);
  (void)permanent_password::check_storage(text, r.salt.size());
  (void)permanent_password::counts_as_hashed(text);
  return 0;
}
