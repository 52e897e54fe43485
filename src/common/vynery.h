// The suite home's id tests and filesystem helpers.
//
// Everything vyn keeps on disk lives under one per-user directory, the suite home (home.h
// says where). The mailbox root `vynery` holds one directory per perch: perch_path.h says
// which directory an id names, perch_store.h what a perch holds and how the root is walked,
// and sync_settings.h what the settings say about sync. Every builder takes the Home it works
// in. A directory that cannot be created is a fatal LayoutError, thrown; callers do not catch
// it (only the outermost caller does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/liveness.h"
#include "common/perch_path.h"
#include "common/types.h"

namespace vyn {

namespace fs = std::filesystem;

inline constexpr std::uint64_t ORPHAN_GRACE_SECS = 60;

// alpha-w3 and a-wx-w12 are worker ids; -w3, alpha-w, alpha-w3b and alpha-w-3 are not.
bool is_worker_id(std::string_view id);
// True when something exists at `path`, following links (a dangling link is nothing).
bool path_exists(const fs::path& path);
// True when `path` is a directory, following links; false when its metadata cannot be read.
bool is_directory(const fs::path& path);

}  // namespace vyn
