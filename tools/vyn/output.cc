#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn/display.h"

namespace vyn::cli {

namespace {

// The first failure of a write to standard output, kept until the end: later writes to a
// failed stream say nothing useful.
int output_errno = 0;

void note_failure() {
  if (output_errno == 0) output_errno = errno != 0 ? errno : EIO;
}

}  // namespace

void write_out(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_failure();
}

void flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0) note_failure();
}

bool output_ok() { return output_errno == 0 && !std::ferror(stdout); }

void write_notice(const std::string& text, bool colour) {
  flush_out();
  std::string line = "\xE2\x9C\x96 " + terminal_safe(text);
  line = colour ? "\x1b[36m" + line + "\x1b[0m\n" : line + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

OutputEnd finish_output() {
  flush_out();
  if (output_errno == 0 && std::ferror(stdout)) output_errno = EIO;
  if (output_errno == 0) return {OutputEnd::State::Written, {}};
  // A reader that closed its end normally ends the process with SIGPIPE before this point;
  // where that signal is ignored (or on Windows) the write fails with EPIPE instead.
  if (output_errno == EPIPE) return {OutputEnd::State::ReaderGone, {}};
  return {OutputEnd::State::Failed, std::strerror(output_errno)};
}

ProgressLine::ProgressLine(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { clear(); }

Progress ProgressLine::callback() {
  if (!enabled_) return {};
  return [this](std::size_t done, std::size_t total) { show(done, total); };
}

void ProgressLine::show(std::size_t done, std::size_t total) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  if (now - started_ < 1s || now - last_shown_ < 100ms) return;
  last_shown_ = now;
  std::string text = label_ + " " + std::to_string(done) + "/" + std::to_string(total);
  // Shorter than the line before: spaces cover what is left of it. The cursor goes back to
  // the start of the line, so that a line the operation itself writes to standard error (the
  // doctor's repair notices) overwrites the progress instead of being appended to it.
  std::string line = "\r" + text;
  if (text.size() < shown_width_) line.append(shown_width_ - text.size(), ' ');
  line += "\r";
  shown_width_ = std::max(shown_width_, text.size());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressLine::clear() {
  if (shown_width_ == 0) return;
  std::string blank = "\r" + std::string(shown_width_, ' ') + "\r";
  std::fputs(blank.c_str(), stderr);
  std::fflush(stderr);
  shown_width_ = 0;
}

}  // namespace vyn::cli
