// PowerShell's quoting: '...' takes everything literally, a doubled quote standing for one;
// "..." takes a doubled " for one and ` as the escape; a bare ` escapes the character after
// it. PowerShell counts the typographic quotes (U+2018-U+201B single, U+201C-U+201E double)
// as quotes too.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/shell.h"

namespace vyn::platform {
namespace {

bool is_literal_in_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_:.\\/-").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length in bytes of the single quote at `at` (', or U+2018-U+201B in UTF-8), else 0.
std::size_t single_quote_at(std::string_view text, std::size_t at) {
  if (text[at] == '\'') return 1;
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// The length in bytes of the double quote at `at` (", or U+201C-U+201E in UTF-8), else 0.
std::size_t double_quote_at(std::string_view text, std::size_t at) {
  if (text[at] == '"') return 1;
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x9C && third <= 0x9E) return 3;
  }
  return 0;
}

using QuoteAt = std::size_t (*)(std::string_view, std::size_t);

// Reads the quoted text whose opening quote, `open` bytes long, is at `at` into `word`;
// returns the index of the last byte of its closing quote (or the end of the line).
std::size_t read_quoted(std::string_view line, std::size_t at, std::size_t open, QuoteAt quote_at,
                        std::string& word) {
  const bool escapes = quote_at == double_quote_at;
  std::size_t i = at + open;
  while (i < line.size()) {
    if (escapes && line[i] == '`' && i + 1 < line.size()) {
      word += line[i + 1];
      i += 2;
      continue;
    }
    const std::size_t quote = quote_at(line, i);
    if (quote == 0) {
      word += line[i++];
      continue;
    }
    const std::size_t next = i + quote < line.size() ? quote_at(line, i + quote) : 0;
    if (next == 0) return i + quote - 1;
    word += line.substr(i, quote);  // a doubled quote stands for one
    i += quote + next;
  }
  return line.size();
}

// PowerShell reads a bare word as a command only when it cannot take it for anything else (a
// number, an operator, a parameter): a path that starts with a drive letter is safe.
bool is_bare_command(std::string_view program) {
  const bool drive = program.size() >= 3 && std::isalpha(static_cast<unsigned char>(program[0])) &&
                     program[1] == ':' && (program[2] == '\\' || program[2] == '/');
  return drive && std::all_of(program.begin(), program.end(), is_literal_in_shell);
}

// `text` in single quotes, each single quote doubled.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t quote = single_quote_at(text, i);
    if (quote == 0) {
      quoted += text[i++];
      continue;
    }
    quoted += text.substr(i, quote);
    quoted += text.substr(i, quote);
    i += quote;
  }
  return quoted + "'";
}

}  // namespace

std::string shell_program_word(std::string_view program) {
  if (is_bare_command(program)) return std::string(program);
  return "& " + single_quoted(program);
}

std::string shell_argument_word(std::string_view argument) {
  // PowerShell hands a native program its bare words as written, "--host" included.
  const bool bare =
      !argument.empty() && std::all_of(argument.begin(), argument.end(), is_literal_in_shell);
  return bare ? std::string(argument) : single_quoted(argument);
}

std::vector<std::string> shell_leading_words(std::string_view line, std::size_t count) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  if (start < line.size() && line[start] == '&') ++start;  // the call operator

  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = start; i < line.size() && words.size() < count; ++i) {
    if (is_blank(line[i])) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (std::size_t open = single_quote_at(line, i)) {
      i = read_quoted(line, i, open, single_quote_at, word);
    } else if (std::size_t open = double_quote_at(line, i)) {
      i = read_quoted(line, i, open, double_quote_at, word);
    } else if (line[i] == '`' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += line[i];
    }
  }
  if (in_word && words.size() < count) words.push_back(std::move(word));
  return words;
}

}  // namespace vyn::platform
