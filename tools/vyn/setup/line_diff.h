// A unified diff of two texts, line by line, as `diff -u` writes it: a "---" and a "+++" line,
// then hunks with three lines of context, "\ No newline at end of file" after a last line
// that has none. Lines compare with their line ends, so a changed line end is a change.
//
// The lines both texts share at the start and at the end are set aside first; what remains
// is matched by its longest common subsequence while that stays small (up to a few million
// pairs of lines), else shown as removed whole and added whole. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyn::cli::setup {

// The diff that turns `before` into `after`, its two texts labelled as given (a file that does
// not exist yet is labelled /dev/null); empty when the texts are the same.
std::string unified_diff(std::string_view before, std::string_view after,
                         std::string_view before_label, std::string_view after_label);

}  // namespace vyn::cli::setup
