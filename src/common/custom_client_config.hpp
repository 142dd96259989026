// The signed custom client configuration: custom.txt in the bundle's resources, the
// Base64 of an Ed25519 signed message (signature first) whose message is a JSON
// object. It renames the product and fills the option layers of the configuration
// store; it is read once at start and never written.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The Base64 verification key in force: the build's setting unless
// set_custom_client_public_key() chose another ("" restores the build's).
std::string custom_client_public_key();
void set_custom_client_public_key(std::string base64);

// Finds custom.txt at <executable folder>/../Resources/custom.txt and applies it.
void read_custom_client_config();

// Decodes, verifies, parses and applies the trimmed file content. Failures are
// logged under "zidizezaro::common"; a document is applied whole or not at all.
void apply_custom_client_config(std::string_view text);

}  // namespace common
