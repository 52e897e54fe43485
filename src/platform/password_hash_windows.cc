/*
 * Stubs without bcrypt: hashing reports not_supported whatever the arguments, and no password
 * matches any hash.
 */
#include "platform/password_hash.h"

namespace vyn::platform {

std::expected<std::string, std::error_code> bcrypt_hash(std::string_view, int) {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

bool bcrypt_matches(std::string_view, const std::string&) { return false; }

}  // namespace vyn::platform
