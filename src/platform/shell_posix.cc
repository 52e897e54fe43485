// The POSIX shell's quoting (posix_shell_quote, shell.cc), and its reading: '...' takes
// everything literally up to the next '; "..." takes everything but \ before $ ` " \ and a
// line feed; a bare \ escapes the character after it.
#include <string_view>

#include "platform/shell.h"

namespace vyn::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool escapable_in_double_quotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

// Reads the quoted text that opens at `at` into `word`; returns the index of its closing quote
// (or the end of the line).
std::size_t read_quoted(std::string_view line, std::size_t at, std::string& word) {
  const char quote = line[at];
  std::size_t i = at + 1;
  for (; i < line.size() && line[i] != quote; ++i) {
    if (quote == '"' && line[i] == '\\' && i + 1 < line.size() &&
        escapable_in_double_quotes(line[i + 1])) {
      ++i;
      if (line[i] == '\n') continue;
    }
    word += line[i];
  }
  return i;
}

}  // namespace

std::string shell_program_word(std::string_view program) { return posix_shell_quote(program); }

std::string shell_argument_word(std::string_view argument) { return shell_program_word(argument); }

std::vector<std::string> shell_leading_words(std::string_view line, std::size_t count) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size() && words.size() < count; ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {  // a continued line
      ++i;
      continue;
    }
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      i = read_quoted(line, i, word);
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word && words.size() < count) words.push_back(std::move(word));
  return words;
}

}  // namespace vyn::platform
