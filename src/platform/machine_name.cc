/*
 * Wraps run_child, folding its distinct failures into one empty answer.
 */
#include "platform/machine_name.h"

#include "platform/child_process.h"

namespace vyn::platform {

std::optional<std::string> hostname_output(std::chrono::milliseconds limit) {
  auto output = run_child(Command::program("hostname"), {}, {.limit = limit});
  // `output` must be tested first, since the other two tests dereference it.
  if (!output || output->timed_out || output->exit_code != 0) return std::nullopt;
  return std::move(output->out);
}

}  // namespace vyn::platform
