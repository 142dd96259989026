// The temporary password and the connection-window rule, both read from the options.
#pragma once

#include <string>

namespace password_security {

// The temporary password: length from "temporary-password-length" ("10" or "8", else 6),
// digits only when "allow-numeric-one-time-password" is exactly "Y".
std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();  // created on first use
// "approve-mode" "password", "verification-method" "use-permanent-password" and
// "allow-hide-cm" "Y", all exactly.
bool hide_connection_window();

}  // namespace password_security
