#include "setup/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vyn::cli::setup {
namespace {

// Past this many pairs of differing lines, the middle is not matched line by line.
constexpr std::size_t MAX_MATCHED_PAIRS = 4'000'000;
constexpr std::size_t CONTEXT_LINES = 3;

// The lines of `text`, each with its line feed (the last may have none).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

enum class Op : std::uint8_t { Keep, Remove, Add };

struct Step {
  Op op;
  std::size_t before;  // the line's index in `before` (Keep, Remove)
  std::size_t after;   // the line's index in `after` (Keep, Add)
};

using Lines = std::vector<std::string_view>;

// The steps that turn before[b0, b1) into after[a0, a1) by a longest common subsequence.
void match_middle(const Lines& before, std::size_t b0, std::size_t b1, const Lines& after,
                  std::size_t a0, std::size_t a1, std::vector<Step>& steps) {
  const std::size_t n = b1 - b0;
  const std::size_t m = a1 - a0;
  if (n * m > MAX_MATCHED_PAIRS) {
    for (std::size_t i = b0; i < b1; ++i) steps.push_back({Op::Remove, i, a0});
    for (std::size_t j = a0; j < a1; ++j) steps.push_back({Op::Add, b1, j});
    return;
  }
  // common[i][j]: the longest common subsequence of before[b0+i..] and after[a0+j..].
  std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
  auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[at(i, j)] = before[b0 + i] == after[a0 + j]
                             ? common[at(i + 1, j + 1)] + 1
                             : std::max(common[at(i + 1, j)], common[at(i, j + 1)]);
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && before[b0 + i] == after[a0 + j]) {
      steps.push_back({Op::Keep, b0 + i++, a0 + j++});
    } else if (j < m && (i == n || common[at(i, j + 1)] > common[at(i + 1, j)])) {
      steps.push_back({Op::Add, b0 + i, a0 + j++});
    } else {
      steps.push_back({Op::Remove, b0 + i++, a0 + j});
    }
  }
}

std::vector<Step> diff_steps(const Lines& before, const Lines& after) {
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<Step> steps;
  for (std::size_t i = 0; i < prefix; ++i) steps.push_back({Op::Keep, i, i});
  match_middle(before, prefix, before.size() - suffix, after, prefix, after.size() - suffix, steps);
  for (std::size_t k = suffix; k > 0; --k) {
    steps.push_back({Op::Keep, before.size() - k, after.size() - k});
  }
  return steps;
}

// "-3,2" or "+5" ("-0,0" for no lines at the start): a hunk's first line and its count; a
// range of no lines names the line before it.
std::string range_text(char sign, std::size_t first, std::size_t count) {
  std::string text(1, sign);
  text += std::to_string(count == 0 ? first : first + 1);
  if (count != 1) text += "," + std::to_string(count);
  return text;
}

void write_line(std::string& out, char sign, std::string_view line) {
  out += sign;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// The hunk of steps [from, to).
void write_hunk(std::string& out, const std::vector<Step>& steps, std::size_t from, std::size_t to,
                const Lines& before, const Lines& after) {
  std::size_t removed = 0;
  std::size_t added = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (steps[k].op != Op::Add) ++removed;
    if (steps[k].op != Op::Remove) ++added;
  }
  out += "@@ " + range_text('-', steps[from].before, removed) + " " +
         range_text('+', steps[from].after, added) + " @@\n";
  for (std::size_t k = from; k < to; ++k) {
    const Step& step = steps[k];
    switch (step.op) {
      case Op::Keep: write_line(out, ' ', before[step.before]); break;
      case Op::Remove: write_line(out, '-', before[step.before]); break;
      case Op::Add: write_line(out, '+', after[step.after]); break;
    }
  }
}

}  // namespace

std::string unified_diff(std::string_view before_text, std::string_view after_text,
                         std::string_view before_label, std::string_view after_label) {
  if (before_text == after_text) return "";
  const Lines before = split_lines(before_text);
  const Lines after = split_lines(after_text);
  const std::vector<Step> steps = diff_steps(before, after);

  std::string out = "--- " + std::string(before_label) + "\n+++ " + std::string(after_label) + "\n";
  std::size_t k = 0;
  while (k < steps.size()) {
    while (k < steps.size() && steps[k].op == Op::Keep) ++k;
    if (k == steps.size()) break;
    // A hunk: context before the first change, then changes until a run of unchanged lines
    // long enough to close it, then context after.
    const std::size_t from = k - std::min(k, CONTEXT_LINES);
    std::size_t end = k;
    for (std::size_t kept = 0; end < steps.size(); ++end) {
      kept = steps[end].op == Op::Keep ? kept + 1 : 0;
      if (kept > 2 * CONTEXT_LINES) break;
    }
    // `end` stops past 2*CONTEXT+1 kept lines, or at the end: keep only CONTEXT of them.
    std::size_t to = end;
    std::size_t trailing = 0;
    while (trailing < to - k && steps[to - 1 - trailing].op == Op::Keep) ++trailing;
    to = to - trailing + std::min(trailing, CONTEXT_LINES);
    write_hunk(out, steps, from, to, before, after);
    k = to;
  }
  return out;
}

}  // namespace vyn::cli::setup
