// What the command-line tool needs from its surroundings besides the operations: its
// arguments as UTF-8, whether to colour its output, and where the suite home is.
//
// Call from the main thread.
#pragma once

#include <string>
#include <vector>

namespace vyn {

// The program's arguments as UTF-8, the program name first (on Windows read from the UTF-16
// command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// True when standard output is a terminal that shows colour and NO_COLOR is not set (any
// value, even an empty one, turns colour off). Prepares a Windows console for it.
bool colour_wanted();

// The suite home the operations would use now, as UTF-8 text, without creating it.
std::string suite_home_text();

}  // namespace vyn
