// Who may reach what vyn keeps in the home: only the user who owns it.
//
// Messages lie in plain files (spools, archives, the registry), so every directory vyn makes
// in the home is created 0700 and every file 0600, whatever the process's umask, and what an
// earlier version left open to the group or to others is narrowed to the owner. On Windows
// a folder under the user's local application data is private to that user already, and
// everything vyn creates there inherits that folder's ACL (no call passes a security
// descriptor of its own): creating is std::filesystem's, and narrowing has nothing to do.
// Nothing here follows a link as the last component. Stateless; any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace vyn::platform {

// What `path` itself is, without following a link, and whether others may reach it.
enum class EntryKind { Missing, File, Directory, Link, Other };
struct EntryStatus {
  EntryKind kind = EntryKind::Missing;
  // True when the group or others have any permission on it (never on Windows).
  bool shared = false;
};
EntryStatus entry_status(const std::filesystem::path& path);

// Creates `path` and every missing directory above it, each accessible to its owner only.
// Directories already there keep their modes; a directory that another process makes at the
// same moment is no failure, nor is one that was there all along.
std::error_code create_private_directories(const std::filesystem::path& path);

// Creates an empty regular file at `path`, readable and writable by its owner only, unless
// something is there already (no failure either). Never follows a link: a dangling one
// counts as something there. Windows: nothing to do, the file's creator inherits the ACL.
std::error_code create_private_file(const std::filesystem::path& path);

// Takes every permission of the group and of others from the directory or regular file at
// `path`. A missing path, a link (never followed) and anything else are left as they are,
// without failure. Windows: nothing to do.
std::error_code narrow_to_owner(const std::filesystem::path& path);

// Sets the process's file-creation mask and returns the previous one; for the tests, which
// check the modes above under a permissive mask. Windows: does nothing and returns 0.
unsigned set_creation_mask(unsigned mask);

}  // namespace vyn::platform
