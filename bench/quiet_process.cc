#include "quiet_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vyn::bench {
namespace {

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) entries.push_back(std::move(text));
  }
  entries.insert(entries.end(), env.begin(), env.end());
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void put_stream(posix_spawn_file_actions_t& actions, int fd, int target, int null_mode) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
  }
}

}  // namespace

pid_t start_process(const std::vector<std::string>& args, Streams streams,
                    const std::vector<std::string>& env) {
  std::vector<std::string> arg_texts = args;
  auto argv = pointers_to(arg_texts);
  auto environment = environment_with(env);
  auto envp = pointers_to(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  put_stream(actions, streams.in, STDIN_FILENO, O_RDONLY);
  put_stream(actions, streams.out, STDOUT_FILENO, O_WRONLY);
  put_stream(actions, streams.err, STDERR_FILENO, O_WRONLY);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_quietly(const std::vector<std::string>& args) {
  const int status = wait_for(start_process(args, {.in = -1, .out = -1, .err = STDERR_FILENO}));
  if (status != 0) {
    throw std::runtime_error(args[0] + " " + args[1] + " ended with status " +
                             std::to_string(status));
  }
}

}  // namespace vyn::bench
