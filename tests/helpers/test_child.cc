// A small program the tests start as a real child process.
//
//   vyn_test_child exit CODE       exits with CODE at once
//   vyn_test_child sleep SECONDS   sleeps, then exits 0
//
// Copied or linked under the name `git` (git.exe) it plays git for the runner's tests; its
// behaviour then comes from the variable FAKE_GIT_MODE (see the git tests).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  return 0;
}
