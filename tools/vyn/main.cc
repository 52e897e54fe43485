// vyn: the command-line face of the library. Each command runs one operation and prints its
// outcome, as one line of JSON with --json or as a rendering for a person otherwise.
//
// Exit status: 0 success; 1 the outcome reports a problem (a send that found no perch or an
// empty message, a doctor run with a failing check); 2 a usage error, an operation's error
// result, a fatal layout failure or standard output that could not be written.
//
// `vyn` alone prints the help and exits 2, as git prints its usage and exits with its usage
// status: a person gets the help they were after, and a script that ran `vyn $COMMAND` with
// an empty variable does not pass for a success.
//
// `vyn --man` and `vyn --completions SHELL` (not in the help) write the man page and a shell's
// completion script from the command table; the build runs them to make vyn.1 and the
// completion files it installs.

#include "dispatch.h"
#include "vyn/console.h"

int main(int argc, char** argv) { return vyn::cli::run(vyn::utf8_arguments(argc, argv)); }
