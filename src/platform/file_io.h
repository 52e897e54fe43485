// Whole-file reads and writes of files the agent side owns.
//
// The agent side writes records, markers and settings into the home, and anything may lie
// at those names: a FIFO, a device, a huge file, a link to a file outside the home. A read
// here never blocks and never reads more than the caller's cap; a write never follows a link
// and never touches anything but a regular file. Stateless; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::platform {

// The whole contents of the regular file at `path` (a link to a regular file is followed).
// Fails without blocking when the path names anything else (std::errc::is_a_directory, or
// std::errc::not_supported for a FIFO, device or socket), and with std::errc::file_too_large
// when the file holds more than `max_bytes`.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Replaces the contents of the file at `path` with `bytes`, creating it if missing. Refuses,
// without changing anything, a path that is a symbolic link (on Windows, any reparse point),
// that is not a regular file, or whose file has another hard link. The file is its owner's
// alone (file_mode.h): made so when new, narrowed so when the group or others could reach it.
std::error_code write_file_no_follow(const std::filesystem::path& path, std::string_view bytes);

// True when nothing is at `path`, or `path` itself (not followed) is a regular file: the test
// to pass before a file is handed to a library that opens it without care, as SQLite does,
// which would wait forever on a FIFO. False for a FIFO, device, socket, directory or link.
// A path whose type cannot be told (no permission) counts as true, for the opener to report.
bool is_regular_or_absent(const std::filesystem::path& path);

// True when `path` itself is a symbolic link (on Windows, a reparse point). Not followed.
bool is_link(const std::filesystem::path& path);

// Makes a FIFO at `path`, as a hostile agent side could; for the tests. Windows has no
// FIFOs in the file system: std::errc::not_supported there.
std::error_code make_fifo(const std::filesystem::path& path);

}  // namespace vyn::platform
