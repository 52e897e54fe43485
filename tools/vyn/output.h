// Where the tool's words go: results to standard output, through one place so that a write
// that fails is noticed, and a progress line on standard error for a person waiting at a
// terminal. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vyn/progress.h"

namespace vyn::cli {

// Appends `text` to standard output (buffered).
void write_out(std::string_view text);
// Writes out what is buffered, e.g. before an error line, so that the two streams read in
// order on one terminal.
void flush_out();

// True while every write and flush of standard output has succeeded.
bool output_ok();

// How standard output ended up once everything is flushed.
struct OutputEnd {
  enum class State {
    Written,     // all of it
    ReaderGone,  // the reading end of a pipe was closed: nobody is left to tell
    Failed,      // a write failed (a full disk, a device error)
  };
  State state;
  std::string error;  // the system's text for Failed
};
OutputEnd finish_output();

// A repair notice on standard error, written whole: a heavy x and `text` (shown escaped), in
// cyan when `colour`.
void write_notice(const std::string& text, bool colour);

// A line on standard error that shows how far a long operation has got: shown only when
// enabled (a terminal, no --json) and only once the operation has run for a second, redrawn
// in place with a carriage return at most ten times a second, and wiped when the operation
// is over (clear() or the destructor).
class ProgressLine {
 public:
  ProgressLine(std::string label, bool enabled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The function to hand to the operation; empty when the line is disabled.
  Progress callback();
  void clear();

 private:
  void show(std::size_t done, std::size_t total);

  std::string label_;
  bool enabled_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_shown_{};
  std::size_t shown_width_ = 0;
};

}  // namespace vyn::cli
