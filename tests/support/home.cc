#include "support/home.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vyn::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "vyn-test-" + std::to_string(platform::current_pid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    auto candidate = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), old_(platform::get_env(name)) {
  platform::set_env(name, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_.c_str(), old_); }

TempHome::TempHome() : env_("DWY_HOME", dir_.path().string()) {}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string info_json(std::string_view vyn_id, std::string_view state, std::string_view pid_json,
                      std::optional<std::string_view> parent_pid_json) {
  std::string text = "{\"vyn_id\":\"" + std::string(vyn_id) +
                     "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":" +
                     std::string(pid_json) + ",\"session_id\":\"s-1\",\"state\":\"" +
                     std::string(state) + "\"";
  if (parent_pid_json) text += ",\"parent_pid\":" + std::string(*parent_pid_json);
  return text + "}";
}

void make_perch(const fs::path& dir, std::optional<std::string_view> info, bool ready) {
  fs::create_directories(dir);
  if (info) write_file(dir / "info.json", *info);
  if (ready) write_file(dir / "ready", "");
}

std::uint32_t dead_pid() {
  auto child = platform::Child::spawn(VYN_TEST_CHILD, {"exit", "0"}, false);
  if (!child) throw std::runtime_error("cannot start the test child");
  std::uint32_t pid = child->pid();
  std::atomic<bool> never{false};
  (void)child->collect(never);
  child->release();
  return pid;
}

}  // namespace vyn::test
