// The suite home's layout: where the home is and what lies in it under which names.
//
// Everything vyn keeps on disk lives under one per-user directory, the suite home (home.h
// says where and gives the path builders of its directories). The mailbox root `vynery` holds
// one directory per perch: perch_path.h says which directory an id names, perch_files.h what
// a perch holds, perch_walk.h how the root is walked, perch_scan.h and liveness.h what its
// records say, and sync_settings.h what the settings say about sync. Every builder takes the
// Home it works in. A directory that cannot be created is a fatal LayoutError, thrown; callers
// do not catch it (only the outermost caller does).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/liveness.h"
#include "common/perch_files.h"
#include "common/perch_scan.h"
#include "common/sync_settings.h"

namespace vyn {

inline constexpr std::uint64_t ORPHAN_GRACE_SECS = 60;

// alpha-w3 and a-wx-w12 are worker ids; -w3, alpha-w, alpha-w3b and alpha-w-3 are not.
bool is_worker_id(std::string_view id);

}  // namespace vyn
