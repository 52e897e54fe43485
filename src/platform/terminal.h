// The console a command-line tool runs in: its arguments as UTF-8 text and whether its
// standard output is a terminal that can show colour.
//
// On Windows the arguments are read as UTF-16 from the process's command line (the narrow
// argv is in the ANSI code page) and the console is switched to UTF-8 output and
// virtual-terminal sequences on request. Call from the main thread.
#pragma once

#include <string>
#include <vector>

namespace vyn::platform {

// The program's arguments as UTF-8, the program name first. POSIX: argv as given. Windows:
// the UTF-16 command line, split and converted (argv is the fallback if that fails).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Whether standard output is an interactive terminal (not a file or a pipe).
bool stdout_is_terminal();

// Prepares a terminal standard output for UTF-8 text and ANSI colour sequences and says
// whether the sequences will be shown. POSIX: stdout_is_terminal(), nothing to prepare.
// Windows: false unless standard output is a console that accepts virtual-terminal mode.
bool enable_terminal_colour();

}  // namespace vyn::platform
