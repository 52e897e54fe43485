#include "platform/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace vyn::platform {

namespace {

// crypt_rn's scratch space is about 32 kB: on the heap, not the caller's stack.
std::unique_ptr<crypt_data> scratch() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

}  // namespace

std::expected<std::string, std::error_code> bcrypt_hash(std::string_view password, int cost) {
  // bcrypt reads at most 72 bytes and stops at a NUL, which would cut the password short.
  if (password.find('\0') != std::string_view::npos || password.size() > 72) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  auto data = scratch();
  const std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!hashed || hashed[0] == '*') {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  return std::string(hashed);
}

bool bcrypt_matches(std::string_view password, const std::string& hash) {
  auto data = scratch();
  const std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return hashed && hashed[0] != '*' && hash == hashed;
}

}  // namespace vyn::platform
