// What setup learns from a configuration file's text before it parses it: whether the text
// nests deeper than any configuration does (a parser's work and memory grow with the depth,
// a deep enough file crashes it), and where a JSON file's first comment is. One pass over the
// text, without recursion. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace vyn::cli::setup {

// The deepest nesting setup reads: arrays and tables (TOML: also the parts of a dotted key
// or a table's name) inside one another.
inline constexpr std::size_t MAX_CONFIG_DEPTH = 64;

struct TextShape {
  std::size_t too_deep_line = 0;  // the line where the text first nests past the limit; 0: never
  std::size_t comment_line = 0;   // JSON: the line of the first `//` or `/*` comment; 0: none
};

TextShape scan_json_text(std::string_view text);
TextShape scan_toml_text(std::string_view text);

// The error for a file that nests too deep at `line`, written to follow the file's name.
Error too_deep_error(std::size_t line);

}  // namespace vyn::cli::setup
