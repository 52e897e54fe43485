// List: the perches under the mailbox root, online or offline, with pending counts.
// Never fails; only the layout's fatal failure escapes (the mailbox root is ensured).
// Caller's thread.
#pragma once

#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"
#include "vyn/progress.h"

namespace vyn {

// `progress` is told of each perch directory looked at, of all found.
ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_vethra,
                        const Progress& progress = {});

}  // namespace vyn
