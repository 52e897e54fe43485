// The tool's own words about itself: the help of the tool and of each command, and the man
// page, all made from the command table and each command's option definitions, so that the
// three read as one and cannot drift apart (the shell completions, completions.h, read the
// same definitions). Also what a mistyped name most likely meant, and options that take whole
// numbers and say their range in words. Pure text, main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace vyn::cli {

// The one-line description of the tool.
inline constexpr const char* TOOL_SUMMARY = "Messages between agent sessions on this machine.";

// One entry of a list in the help: "--max N", "-h, --help" or "ID", and what it is.
struct HelpEntry {
  std::string name;
  std::string description;
};

// The options every invocation takes before the command.
const std::vector<HelpEntry>& global_options();

// Whether the help lists `option` (it has a group), and whether the option takes a value
// (every option that takes one names it, type_name; flags name none).
bool is_listed(const CLI::Option* option);
bool takes_value(const CLI::Option* option);

// A command's parser with its options declared, as the tool parses that command.
struct CommandApp {
  const Command* command;
  const CLI::App* app;
};

// `vyn help` / `vyn --help`: the commands and the global options.
std::string main_help(const std::vector<Command>& commands);
// The headings of `vyn help` and the commands under each, in order; a command under none is
// listed last, under "Other commands".
struct HelpGroup {
  std::string title;
  std::vector<std::string> commands;
};
const std::vector<HelpGroup>& command_groups();
// `vyn help CMD` / `vyn CMD --help`, in the same layout.
std::string command_help(const CommandApp& command);
// The man page vyn(1) in roff, a section for each command.
std::string man_page(const std::vector<CommandApp>& commands, std::string_view version);

// The candidate a mistyped `name` most likely meant: the nearest within two edits (one for
// names of up to three letters), or one that `name` starts.
std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& candidates);

// The first "--name" or "--name=value" in `args` (before a "--") that is none of the options
// of `command`'s `app`, with the message for it: the option meant, or where to look.
std::optional<std::string> unknown_option(std::string_view command, const CLI::App& app,
                                          const std::vector<std::string>& args);

// For a command whose BODY is missing or whose words were refused: the hint for a message
// that starts with '-' (an argument of `args` that looks like an option but is none of
// `app`'s), which CLI11 takes for an option. Nothing when there is no such argument.
std::optional<std::string> dash_body_hint(std::string_view command, const CLI::App& app,
                                          const std::vector<std::string>& args);

// `text` as a whole number from `min` to `max`, else a CLI::ValidationError that says so
// ("--max takes a whole number from 0"; the upper end only when `text` is above it).
std::int64_t whole_number(std::string_view name, std::string_view text, std::int64_t min,
                          std::int64_t max);

// A duration such as "90s", "30m", "2h" or "7d" (a bare number is seconds) in seconds, at
// least `least`; else a CLI::ValidationError that says `forms` (how to write one).
std::int64_t duration_seconds(const std::string& text, const std::string& forms,
                              std::int64_t least = 0);

template <typename T>
void assign_number(T& target, std::int64_t value) {
  target = static_cast<T>(value);
}
template <typename T>
void assign_number(std::optional<T>& target, std::int64_t value) {
  target = static_cast<T>(value);
}

// Declares the option `name` (e.g. "--max") shown as `value_name`, taking a whole number from
// `min` to `max` into `target`.
template <typename T>
CLI::Option* add_whole_number(CLI::App& app, const std::string& name, T& target,
                              const std::string& value_name, const std::string& description,
                              std::int64_t min = 0,
                              std::int64_t max = std::numeric_limits<int>::max()) {
  return app
      .add_option_function<std::string>(
          name,
          [&target, name, min, max](const std::string& text) {
            assign_number(target, whole_number(name, text, min, max));
          },
          description)
      ->type_name(value_name);
}

}  // namespace vyn::cli
