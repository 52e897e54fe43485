// Random bytes on Windows: BCryptGenRandom with the system's preferred generator.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "platform/random.h"

namespace vyn::platform {

bool fill_from_system(std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return true;
  NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;  // NT_SUCCESS
}

}  // namespace vyn::platform
