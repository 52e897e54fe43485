// The numeric socket address parser used for registry addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = vyn::platform::parse_socket_address(text);
  // Whatever parses must name a port that was written in the text.
  if (address && address->port != 0 && text.find(':') == std::string_view::npos) std::abort();
  return 0;
}
