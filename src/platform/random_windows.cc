// Random bytes on Windows: BCryptGenRandom with the system's preferred generator.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <random>
#include <vector>

#include "platform/random.h"

namespace vyn::platform {
namespace {

bool fill_from_system(std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return true;
  NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;  // NT_SUCCESS
}

void fill_from_random_device(std::vector<unsigned char>& bytes) {
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!fill_from_system(bytes)) fill_from_random_device(bytes);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (unsigned char byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0xF]);
  }
  return text;
}

}  // namespace vyn::platform
