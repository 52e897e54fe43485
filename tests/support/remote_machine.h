// A home that stands for a machine of its own, for the tests of agents on several machines:
// its engine settings, its agents, its bridge (`vyn remote serve` beside the test) and what
// its agents receive. Belongs to one thread, but for vyn() and take(), which start processes
// of their own and may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/home.h"
#include "platform/child_process.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn::test {

class RemoteMachine {
 public:
  // `launcher`: what every command of this home runs through ({"ip", "netns", "exec", NAME}
  // puts it and its bridge in a network namespace); none by default.
  explicit RemoteMachine(std::string name, std::vector<std::string> launcher = {})
      : name_(std::move(name)), launcher_(std::move(launcher)) {}

  const std::string& name() const { return name_; }
  Home home() const { return Home::at(dir_.path()); }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DWY_HOME", dir_.path().string()}};
  }
  CliResult vyn(const std::vector<std::string>& args) const;

  // `vyn remote add` with the engine's URLs (comma-separated) and `extra` options; true when
  // it says it connected.
  bool add_engine(const std::vector<std::string>& urls,
                  const std::vector<std::string>& extra = {}) const;
  // A perch for `id` here, offline (a listen would start the bridge itself).
  void make_agent(const std::string& id) const;
  // `vyn remote serve` beside the test, killed when the value goes; waits up to 20 s for it to
  // say it is connected (nullptr when it does not).
  std::unique_ptr<platform::Child> serve() const;
  bool connected() const;

  // Takes every message waiting for `id`: its body each.
  std::vector<std::string> take(const std::string& id) const;
  // Takes messages for `id` until `count` have come or `limit` passed.
  std::vector<std::string> take_until(const std::string& id, std::size_t count,
                                      std::chrono::milliseconds limit) const;

 private:
  platform::Command command(const std::vector<std::string>& args) const;

  std::string name_;
  std::vector<std::string> launcher_;
  TempDir dir_;
};

}  // namespace vyn::test
