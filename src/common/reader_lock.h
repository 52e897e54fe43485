// The reader lock of a perch: one process at a time takes and shows the perch's messages.
//
// A reader (recv while it drains, ring while it takes its answer, a listener for its whole
// life) holds an OS lock on `reader.lock` in the perch while it takes a message, shows it and
// then marks it delivered. Two readers thus never show one message, and a reader killed at
// any moment loses nothing: the next one shows again at most the message it was showing.
// The OS lets go of the lock when its holder dies. The file names the holder ("listen 1234"),
// so another reader can say where the messages are shown. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file_lock.h"

namespace vyn {

// How long a reader waits for another one that is taking messages.
inline constexpr std::chrono::seconds READER_WAIT{5};

// Mcp and Hook take an agent's messages for its coding-agent host: its `vyn mcp`, its hooks.
enum class ReaderRole { Listen, Recv, Ring, Mcp, Hook };

struct ReaderHolder {
  ReaderRole role;
  std::uint32_t pid;
};

// Takes the reader lock of the perch at `perch_dir` for this process in `role`, waiting up to
// `wait`; nothing when another reader still holds it then. The error names the lock file.
Result<std::optional<platform::FileLock>> take_reader_lock(const std::filesystem::path& perch_dir,
                                                           ReaderRole role,
                                                           std::chrono::milliseconds wait);

// The reader that holds the lock, as its file names it; nothing when none holds it or the
// file does not say.
std::optional<ReaderHolder> reader_holder(const std::filesystem::path& perch_dir);

// What a reader is told when the lock names a holder that no longer runs as its writer
// (names_lock_writer): "ID's reader lock is held by another process (the lock names pid N,
// which has exited)".
std::string reader_lock_outlived(std::string_view id, std::uint32_t pid);

}  // namespace vyn
