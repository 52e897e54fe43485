// Whole-file reads of the small files vyn reads: records, markers, caches, pid files and
// settings. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vyn {

// The most any record, marker, cache, pid file or settings file may hold; a larger file is
// unreadable.
inline constexpr std::size_t MAX_RECORD_BYTES = 1024 * 1024;

// Whole-file read as bytes, without blocking; nothing when the path is not a regular file
// (a FIFO or a device, say), holds more than MAX_RECORD_BYTES, or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vyn
