// Perch ids that differ only in letter case.
//
// The registry and POSIX file systems tell "Alice" and "alice" apart; Windows file systems do
// not, and a home may move between the two through sync. So no perch is made whose id equals
// an existing one but for case, and where names ignore case a send to the one never reaches
// the other. Creates nothing. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

// Whether the two ids are equal under simple Unicode case mapping ("Alice", "alice"): on a
// file system that ignores case, one perch.
bool same_but_for_case(std::string_view a, std::string_view b);

// The existing perch `id` differs from only in letter case: a perch beside where `id`'s would
// be (in the mailbox root, or in its parent's `nested` folder) whose id equals `id` under
// simple Unicode case mapping, when no perch there is named `id` exactly. Nothing for an
// invalid id or a folder that cannot be listed.
std::optional<std::string> case_twin(const Home& home, std::string_view id);

// Refuses to make a perch for `id` when it has a case twin: ErrorCode::Usage, "cannot make a
// perch for Alice: the perch alice differs from it only in case".
Result<void> refuse_case_twin(const Home& home, std::string_view id);

// The case twin where file names ignore case, and where a path to `id`'s perch would
// therefore open the twin's; nothing on other systems.
std::optional<std::string> case_twin_shadowing(const Home& home, std::string_view id);

}  // namespace vyn
