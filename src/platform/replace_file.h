// Replacing a file's whole contents at once, so that no reader and no crash ever sees a half
// written file, and a write that fails (a full disk) leaves the old file as it was.
//
// The new bytes go into a temporary file in the same directory (created 0600, its name
// starting with the file's own and holding ".vyn-tmp-"), which is synced and then renamed over
// the file; on POSIX the directory is synced after. The replaced file keeps its permissions
// (and, where the caller may set it, its owner); a new one is made 0600. A link at the path is
// either followed to its final target, which is replaced while the link stays, or replaced
// itself, as the caller chooses. Nothing is locked: callers that read, change and write a file
// that others share hold a FileLock around it. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vyn::platform {

// What becomes of a symbolic link at the path: its target is replaced, or the link itself.
enum class LinkAtPath { FollowIt, ReplaceIt };

// Makes `bytes` the contents of the file at `path` (see above). The old file is untouched by
// any failure, which is returned: among others std::errc::no_space_on_device, and
// std::errc::not_supported when the path (or the link's target) is not a regular file.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             LinkAtPath link);

// The file a write to `path` reaches: `path` itself, or the final target of the chain of
// links it names (relative targets taken from each link's directory). ELOOP after 40 links.
std::error_code resolve_links(const std::filesystem::path& path, std::filesystem::path& target);

}  // namespace vyn::platform
