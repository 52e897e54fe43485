/*
 * Every action on the machine is a real `vyn` process run against its own temporary home, while
 * perches are written and bridge state is read straight from that home. command() builds the
 * command line that serve() and launched vyn() calls share; add_engine() and take() go through
 * vyn(). Where a result takes time to appear, eventually() polls for it up to a deadline.
 */
#include "support/remote_machine.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "common/remote_settings.h"
#include "support/build_paths.h"
#include "vyn/remote.h"

namespace vyn::test {

// The first word becomes the program and the rest its arguments: launcher {"ip", "netns", "exec",
// "a"} with {"recv", "x"} runs `ip` with `netns exec a`, VYN_CLI, `recv x`. With no launcher the
// program is VYN_CLI itself, so front() always has a word to take.
platform::Command RemoteMachine::command(const std::vector<std::string>& args) const {
  std::vector<std::string> words = launcher_;
  words.push_back(VYN_CLI);
  words.insert(words.end(), args.begin(), args.end());
  const std::string program = words.front();
  words.erase(words.begin());
  return platform::Command::program(program, words);
}

CliResult RemoteMachine::vyn(const std::vector<std::string>& args) const {
  if (launcher_.empty()) return vyn_cli_fed(args, "", env());
  auto ran = platform::run_child(
      command(args), {.extra_env = env(), .error_stream = platform::ErrorStream::Capture},
      {.limit = std::chrono::seconds(60)});
  CliResult result;
  if (ran) result = {ran->out, ran->err, ran->exit_code, std::nullopt};
  return result;
}

bool RemoteMachine::add_engine(const std::vector<std::string>& urls,
                               const std::vector<std::string>& extra) const {
  std::string joined;
  // The comma goes in only once something precedes it: {"a", "b"} gives "a,b".
  for (const auto& url : urls) joined += (joined.empty() ? "" : ",") + url;
  std::vector<std::string> args{"remote", "add", joined, "--machine", name_};
  args.insert(args.end(), extra.begin(), extra.end());
  CliResult added = vyn(args);
  return added.code == 0;
}

void RemoteMachine::make_agent(const std::string& id) const {
  make_perch(dir_.path() / "vynery" / id, info_json(id));
}

std::unique_ptr<platform::Child> RemoteMachine::serve() const {
  auto started = platform::Child::start(command({"remote", "serve"}), {.extra_env = env()});
  if (!started) return nullptr;
  auto bridge = std::make_unique<platform::Child>(std::move(*started));
  // Giving up here destroys `bridge`, which ends the process, so a bridge that never connects does
  // not outlive the call.
  if (!eventually([&] { return connected(); }, std::chrono::seconds(20))) return nullptr;
  return bridge;
}

bool RemoteMachine::connected() const {
  // A saved state counts only while the bridge runs, and an unreadable or absent state counts as
  // not connected.
  auto state = load_bridge_state(home());
  return bridge_running(home()) && state && state->connected;
}

std::vector<std::string> RemoteMachine::take(const std::string& id) const {
  CliResult taken = vyn({"recv", id, "--json"});
  std::vector<std::string> bodies;
  for (const auto& line : lines_of(taken.out)) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is no
    // object and is skipped.
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object()) bodies.push_back(message.value("body", ""));
  }
  return bodies;
}

std::vector<std::string> RemoteMachine::take_until(const std::string& id, std::size_t count,
                                                   std::chrono::milliseconds limit) const {
  std::vector<std::string> all;
  // Each poll consumes what it reads, so bodies pile up in `all` across polls. The result can
  // exceed `count` (2 then 2 for a count of 3 gives 4) or fall short when the limit passes.
  eventually(
      [&] {
        for (auto& body : take(id)) all.push_back(std::move(body));
        return all.size() >= count;
      },
      limit);
  return all;
}

}  // namespace vyn::test
