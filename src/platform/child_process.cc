// The part of child processes both platforms share: what a wait does in which order.
// child_process_posix.cc and child_process_windows.cc do each step.
#include "platform/child_process.h"
#include "platform/deadline.h"

namespace vyn::platform {

namespace {

// Fixes the limit as one point in time, so that both steps of a wait share it.
std::chrono::steady_clock::time_point deadline_after(
    const std::optional<std::chrono::milliseconds>& limit) {
  return (limit ? Deadline::after(*limit) : Deadline::never()).until();
}

}  // namespace

Command Command::program(std::string name, std::vector<std::string> args) {
  return Command{std::move(name), std::move(args), false};
}

Command Command::shell(std::string line) { return Command{std::move(line), {}, true}; }

// The limit is tested first, so a child that is both late and cancelled counts as timed out.
std::optional<Child::Ending> Child::stop_due(Clock::time_point deadline, const ChildStops& stops) {
  if (Clock::now() >= deadline) return Ending::TimedOut;
  if (stops.cancelled && stops.cancelled()) return Ending::Cancelled;
  return std::nullopt;
}

std::expected<ChildResult, std::error_code> Child::wait(const ChildStops& stops) {
  const auto deadline = deadline_after(stops.limit);
  ChildResult result;
  auto ended = exchange(result, deadline, stops);
  // The output can end before the child does, so its exit is awaited separately, still under the
  // same stops.
  if (ended && *ended == Ending::Exited) ended = await_exit(result, deadline, stops);
  // A pipe failure kills as a stop does; only a child that exited by itself is spared.
  if (!ended || *ended != Ending::Exited) kill_all();
  stop_feeding();
  if (!ended) return std::unexpected(ended.error());
  // Tells the destructor whether there is still something to kill.
  exited_ = *ended == Ending::Exited;
  result.timed_out = *ended == Ending::TimedOut;
  result.output_too_large = *ended == Ending::TooLarge;
  result.cancelled = *ended == Ending::Cancelled;
  return result;
}

std::expected<ChildResult, std::error_code> run_child(const Command& command, ChildSetup setup,
                                                      const ChildStops& stops) {
  auto child = Child::start(command, std::move(setup));
  if (!child) return std::unexpected(child.error());
  auto result = child->wait(stops);
  // Released on failure too, since wait leaves the child held.
  child->release();
  return result;
}

InputPipe& InputPipe::operator=(InputPipe&& other) noexcept {
  if (this != &other) {
    // Closes the pipe held so far, then empties `other`, so that only one object closes the new
    // end.
    close();
    end_ = std::exchange(other.end_, -1);
  }
  return *this;
}

}  // namespace vyn::platform
