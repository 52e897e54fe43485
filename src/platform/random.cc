// Random text, shared by both platforms: hex digits of bytes from fill_from_system.
#include "platform/random.h"

#include <random>

namespace vyn::platform {

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!fill_from_system(bytes)) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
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
