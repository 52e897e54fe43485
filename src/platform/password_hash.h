// One-way hashes of passwords, in the bcrypt form ("$2b$" and a cost) that servers such as
// nats-server accept in place of a password in their configuration. POSIX: the system's
// crypt library (libxcrypt), salted from its own random source. Windows has no such library:
// the call fails there. Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::platform {

// The bcrypt hash of `password` with a fresh salt at 2^`cost` rounds (4 to 31); fails with
// std::errc::not_supported where the system cannot make one, or std::errc::invalid_argument.
std::expected<std::string, std::error_code> bcrypt_hash(std::string_view password, int cost = 11);

// Whether `password` matches the bcrypt hash `hash`.
bool bcrypt_matches(std::string_view password, const std::string& hash);

}  // namespace vyn::platform
