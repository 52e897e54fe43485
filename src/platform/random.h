// Random text from the operating system's random source (getrandom or /dev/urandom;
// BCryptGenRandom on Windows), for ids that must not repeat, such as session ids.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vyn::platform {

// `bytes` random bytes as 2*bytes lower-case hex digits. Should the system source fail,
// std::random_device fills in.
std::string random_hex(std::size_t bytes);

// Fills `bytes` from the system's source; false when it fails. One implementation per
// platform; random_hex is its one caller.
bool fill_from_system(std::vector<unsigned char>& bytes);

}  // namespace vyn::platform
