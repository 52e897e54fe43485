// Walking the mailbox root: the perch directories under it, and whether a perch is a real
// directory in the home rather than a link that would lead out of it. Creates nothing; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vyn {

// Whether `perch_dir`, or a directory between it and the mailbox root `root` (a nested
// perch's parent and its `nested` folder), is a link (on Windows, any reparse point): such a
// perch would keep its stores wherever the link points, outside the home or in another
// agent's perch. Not followed; false for a path that does not exist.
bool is_linked_perch(const std::filesystem::path& perch_dir, const std::filesystem::path& root);

// `path` below the mailbox root `root` as the walk names it to a person: "bob",
// "alice/nested" (components joined with '/' on every system).
std::string name_below_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Nothing for a perch that is not linked; else Io, "the perch of <id> is a link, not a
// directory in the home: not followed". Every operation that reads or writes a perch's
// stores asks this first.
Result<void> refuse_linked_perch(std::string_view id, const std::filesystem::path& perch_dir,
                                 const std::filesystem::path& root);

// ---- Walking the mailbox root ----

// The directories among the entries of `dir`, in listing order, following links; nothing when
// `dir` cannot be listed. Listing stops at the first entry that cannot be read.
std::optional<std::vector<std::filesystem::path>> child_directories(
    const std::filesystem::path& dir);

// The perch directories under the mailbox root `root`: each directory of the root in listing
// order, followed at once by the directories of its `nested` folder (one level only, an
// unlistable folder adding nothing). A link is never followed: a linked perch, or a `nested`
// folder that is a link, is left out, and added to `linked` when that is given. Nothing when
// `root` itself cannot be listed.
std::optional<std::vector<std::filesystem::path>> perch_directories(
    const std::filesystem::path& root, std::vector<std::filesystem::path>* linked = nullptr);

// True when `dir` can be listed and yields at least one entry.
bool has_entries(const std::filesystem::path& dir);

}  // namespace vyn
