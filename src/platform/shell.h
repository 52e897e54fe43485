// Command lines for the shell that runs a host's hook commands: sh (bash) on POSIX, PowerShell
// on Windows, where Gemini CLI runs a hook's command line with powershell.exe -Command.
//
// Only what naming a program and its plain arguments needs: quoting one word, and reading a
// line's first words back. No expansion, no redirection, no operators beyond PowerShell's call
// operator `&`. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::platform {

// `program` written so that the shell, reading it at the start of a command line, runs that
// program and passes the words after it as its arguments. Left as it is when every character
// is one the shell reads literally (on Windows, for a path that starts with a drive letter);
// otherwise POSIX: '...' with each ' written '\''; Windows: & '...' with each single quote
// doubled (PowerShell runs a quoted path only through its call operator, and also ends a
// quoted text at the typographic single quotes).
std::string shell_program_word(std::string_view program);

// `argument` written as one plain argument word after the program: left as it is when every
// character is read literally, else quoted as above (on Windows without the call operator).
std::string shell_argument_word(std::string_view argument);

// The first `count` words of `line` as the shell reads them, their quotes and escapes removed;
// fewer when the line holds fewer. A quote left open runs to the end of the line. On Windows
// a leading call operator `&` is not a word.
std::vector<std::string> shell_leading_words(std::string_view line, std::size_t count);

// `word` as one word for a POSIX shell, on every system (a file of `export` lines a host's
// bash reads, also on Windows): left as it is when every character is one the shell reads
// literally (letters, digits and _@%+=:,./-), else '...' with each ' written '\''. The POSIX
// hook shell's quoting is this.
std::string posix_shell_quote(std::string_view word);

}  // namespace vyn::platform
