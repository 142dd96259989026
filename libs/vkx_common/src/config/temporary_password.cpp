/*
 * Keeps one temporary password for the whole process behind a shared lock, and decides from the
 * options whether the connection window may be hidden. The password is made on first request or
 * replaced by an update, so changed length or digit options show only in the next one made. Each
 * new password is generated before the exclusive lock is taken.
 */
#include "config/temporary_password.hpp"

#include "config/config.hpp"
#include "password_security/password_security.hpp"

#include <optional>
#include <shared_mutex>

namespace password_security {
namespace {
struct TempPassword {
  std::shared_mutex lock;
  std::optional<std::string> value;
};
TempPassword& temp() {
  static TempPassword t;
  return t;
}
}  // namespace

std::string generate_temporary_password() {
  const std::string length = config::Config::get_option("temporary-password-length");
  const std::size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
  const bool digits = config::Config::get_option("allow-numeric-one-time-password") == "Y";
  return random_text(n, digits ? DIGIT_CHARSET : PASSWORD_CHARSET);
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(temp().lock);
  temp().value = std::move(fresh);
}

std::string temporary_password() {
  {
    std::shared_lock lock(temp().lock);
    if (temp().value) return *temp().value;
  }
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(temp().lock);
  // Another thread may have stored a password between the two locks; keeping that one gives both
  // callers the same value.
  if (!temp().value) temp().value = std::move(fresh);
  return *temp().value;
}

bool hide_connection_window() {
  return config::Config::get_option("approve-mode") == "password" &&
         config::Config::get_option("verification-method") == "use-permanent-password" &&
         config::Config::get_option("allow-hide-cm") == "Y";
}

namespace detail {
void reset_temporary_password() {
  std::unique_lock lock(temp().lock);
  temp().value.reset();
}
}  // namespace detail

}  // namespace password_security
