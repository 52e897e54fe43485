// What the vyn tool shows a person: one rendering per outcome, as text ready to print
// (every line ends with a line feed). The machine-readable form is the outcome's JSON
// (vyn::serialize); these are for reading at a glance. Pure functions.
#pragma once

#include <string>

#include "common/outcomes.h"

namespace vyn::cli {

// One line: sent, queued, no perch or empty message, and the target.
std::string render_send(const SendOutcome& outcome);

// A table (id, state, pending, online, live), online perches first; a single line when
// there are none.
std::string render_list(const ListOutcome& outcome);

// The stopped ids and the mode.
std::string render_stop(const StopOutcome& outcome);

// One line per check (status mark, name, detail), then the three counts, then a hint to
// re-run with --fix when `fixed` is false and a warning is one the doctor can repair.
// `colour` adds ANSI colour to the marks.
std::string render_doctor(const DoctorOutcome& outcome, bool fixed, bool colour);

}  // namespace vyn::cli
