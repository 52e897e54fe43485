// History: the delivered messages of an agent, from its perch's archive and the delivered rows
// still in its spool (common/history.h), oldest first. Reads only: creates nothing and takes
// nothing. Caller's thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/history.h"
#include "common/home.h"
#include "common/message.h"

namespace vyn {

// Hands every delivered message of `id` that `query` selects to `show`, oldest first; returns
// how many. Fails as recv does: an invalid id, no perch, a store that cannot be read.
Result<std::size_t> history_messages(const Home& home, std::string_view id,
                                     const HistoryQuery& query,
                                     const std::function<void(const Message&)>& show);

}  // namespace vyn
