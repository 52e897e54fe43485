// The console a command-line tool runs in: its arguments as UTF-8 text, whether its standard
// output and error are terminals, and whether the output can show colour.
//
// On Windows the arguments are read as UTF-16 from the process's command line (the narrow
// argv is in the ANSI code page), the console is switched to UTF-8 output at start-up, and
// to virtual-terminal sequences on request. Call from the main thread.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vyn::platform {

// The program's arguments as UTF-8, the program name first. POSIX: argv as given. Windows:
// the UTF-16 command line, split and converted (argv is the fallback if that fails).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// All of standard input, as the bytes read, to its end. POSIX: read(2) as it comes. Windows:
// a file or a pipe is read as bytes (no CR LF translation, no end at Ctrl+Z); a console is
// read as UTF-16 text and converted to UTF-8, ending at a line that starts with Ctrl+Z.
std::expected<std::string, std::error_code> read_standard_input();

// Prepares standard input and output for a program that speaks a line protocol on them: bytes
// pass as they are, and a write to a reader that has gone fails instead of ending the process.
// POSIX: SIGPIPE is ignored (children started through child_process.h get its default back).
// Windows: both streams in binary mode (no CR LF translation, no end at Ctrl+Z).
void use_protocol_streams();

// Whether standard input, output, or error is an interactive terminal (not a file or a pipe).
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Makes a console show the UTF-8 text the tool writes. POSIX: nothing to do, terminals take
// UTF-8 as it is. Windows: when the process has a console, its output code page becomes UTF-8
// until the process exits (the previous one is restored then); no console, nothing changes.
void prepare_console_utf8();

// Prepares a terminal standard output for ANSI colour sequences and says whether they will be
// shown. POSIX: stdout_is_terminal(), nothing to prepare. Windows: false unless standard
// output is a console that accepts virtual-terminal mode.
bool enable_terminal_colour();

}  // namespace vyn::platform
