// read_pid and read_parent_pid over an info.json holding the input.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/types.h"

// Each input becomes the info.json of a temporary folder that both pid readers then parse; their
// results are dropped, so a run fails only by crashing or hanging.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto path =
        std::filesystem::temp_directory_path() / ("vyn-fuzz-pid-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  // The temporary stream closes with this statement, so the readers see the whole input.
  std::ofstream(dir / "info.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto pid = vyn::read_pid(dir);
  auto parent = vyn::read_parent_pid(dir);
  (void)pid;
  (void)parent;
  return 0;
}
