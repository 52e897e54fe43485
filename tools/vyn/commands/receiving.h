// What the receiving side's commands (listen, recv, ring, whoami, history) share: the agent
// they act for, showing a message as it comes, the history's --retention, and errors and
// notices on standard error ("vyn: ..."). Main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "command.h"
#include "common/message.h"

namespace vyn::cli {

// Writes "vyn: " and `message` on standard error and returns EXIT_USAGE.
int fail(const std::string& message);

// A notice on standard error ("vyn: listening as ..."), between the messages shown.
void notice(const std::string& text);

// Shows one message at once, as the agent `reader_id` reads it, in the form the context asks
// for; false when standard output can no longer be written.
bool show(const Context& context, std::string_view reader_id, const Message& message);

// The agent given on the command line, else $VYN.
std::optional<std::string> agent_id(const std::string& given, const Context& context);

// --retention DAYS of the readers, which prune the history as they fill it.
void add_retention(CLI::App& app, std::optional<std::chrono::seconds>& retention);

}  // namespace vyn::cli
