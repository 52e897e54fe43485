// POSIX shell quoting on every system: '...' takes everything literally up to the next '.
#include <algorithm>
#include <string_view>

#include "platform/shell.h"

namespace vyn::platform {
namespace {

bool is_literal_in_posix_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string posix_shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_literal_in_posix_shell)) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace vyn::platform
