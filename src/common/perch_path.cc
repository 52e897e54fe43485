#include "common/perch_path.h"

#include <cstdio>

#include "common/text.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {
namespace {

// True when `id` ends with `suffix` and has at least one byte before it.
bool has_suffix_after_something(std::string_view id, std::string_view suffix) {
  return id.size() > suffix.size() && id.ends_with(suffix);
}

// Written with one call and flushed, so the line reaches standard error whole.
void report_fallback(std::string_view id, PerchKind kind) {
  std::string line = "perch_path: inference failed for id=" + to_valid_utf8(id) +
                     " kind=" + kind_display(kind) + ", falling back to flat\n";
  // A line standard error cannot take is lost; the fallback path is used all the same.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

const char* kind_display(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_: return "Self_";
    case PerchKind::Vethra: return "Vethra";
    case PerchKind::Worker: return "Worker";
    case PerchKind::Spine: return "Spine";
    case PerchKind::Touch: return "Touch";
  }
  return "Self_";
}

PerchKind infer_kind(std::string_view id) {
  if (is_worker_id(id)) return PerchKind::Worker;
  if (has_suffix_after_something(id, "-vethra")) return PerchKind::Vethra;
  if (has_suffix_after_something(id, "-spine")) return PerchKind::Spine;
  if (has_suffix_after_something(id, "-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

bool is_nested(PerchKind kind) { return kind == PerchKind::Vethra || kind == PerchKind::Worker; }

std::optional<std::string> infer_parent(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Vethra:
      if (!id.ends_with("-vethra")) return std::nullopt;
      return std::string(id.substr(0, id.size() - 7));
    case PerchKind::Worker:
      if (!is_worker_id(id)) return std::nullopt;
      return std::string(id.substr(0, id.rfind("-w")));
    default:
      return std::nullopt;
  }
}

bool is_valid_perch_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<std::filesystem::path> flat_perch_dir(const Home& home, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return home.vynery / platform::path_from_utf8(id);
}

std::optional<std::filesystem::path> nested_perch_dir(const Home& home, std::string_view parent,
                                         std::string_view id) {
  if (!is_valid_perch_id(parent) || !is_valid_perch_id(id)) return std::nullopt;
  return home.vynery / platform::path_from_utf8(parent) / "nested" / platform::path_from_utf8(id);
}

std::optional<Perch> resolve_perch(const Home& home, std::string_view id,
                                   std::optional<std::string_view> parent) {
  PerchKind kind = infer_kind(id);
  std::optional<std::filesystem::path> dir;
  if (!is_nested(kind)) {
    dir = flat_perch_dir(home, id);
  } else if (parent) {
    dir = nested_perch_dir(home, *parent, id);
  } else if (auto inferred = infer_parent(id, kind)) {
    dir = nested_perch_dir(home, *inferred, id);
  } else {
    report_fallback(id, kind);
    dir = flat_perch_dir(home, id);
  }
  if (!dir) return std::nullopt;
  return Perch{std::string(id), std::move(*dir), kind};
}

std::filesystem::path ready_path(const std::filesystem::path& perch_dir) {
  return perch_dir / "ready";
}

std::filesystem::path listener_lock_path(const std::filesystem::path& perch_dir) {
  return perch_dir / "listener.lock";
}

namespace {

// The path `build` makes in the located home, with the mailbox root ensured, for a valid id.
template <typename Build>
std::optional<std::filesystem::path> in_located_home(Build build) {
  Home home = Home::locate();
  auto path = build(home);
  if (path) ensure_vynery(home);
  return path;
}

}  // namespace

std::optional<std::filesystem::path> flat_perch_dir(std::string_view id) {
  return in_located_home([&](const Home& home) { return flat_perch_dir(home, id); });
}

std::optional<std::filesystem::path> nested_perch_dir(std::string_view parent,
                                                      std::string_view id) {
  return in_located_home([&](const Home& home) { return nested_perch_dir(home, parent, id); });
}

std::optional<std::filesystem::path> perch_dir(std::string_view id,
                                               std::optional<std::string_view> parent) {
  return in_located_home([&](const Home& home) -> std::optional<std::filesystem::path> {
    auto perch = resolve_perch(home, id, parent);
    if (!perch) return std::nullopt;
    return std::move(perch->dir);
  });
}

std::optional<std::filesystem::path> perch_ready_path(std::string_view id,
                                                      std::optional<std::string_view> parent) {
  auto dir = perch_dir(id, parent);
  if (!dir) return std::nullopt;
  return ready_path(*dir);
}

}  // namespace vyn
