/*
 * Reads a small file whole under one size cap, turning every read error into nullopt.
 */
#include "common/record_file.h"

#include "platform/file_io.h"

namespace vyn {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto contents = platform::read_regular_file(path, MAX_RECORD_BYTES);
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

}  // namespace vyn
