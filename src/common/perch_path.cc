#include "common/perch_path.h"

#include <cstdio>

#include "common/text.h"
#include "common/vynery.h"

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

std::optional<std::filesystem::path> perch_dir(std::string_view id,
                                               std::optional<std::string_view> parent) {
  PerchKind kind = infer_kind(id);
  if (!is_nested(kind)) return flat_perch_dir(id);
  std::optional<std::string> parent_id;
  if (parent) {
    parent_id = std::string(*parent);
  } else {
    parent_id = infer_parent(id, kind);
  }
  if (!parent_id) {
    report_fallback(id, kind);
    return flat_perch_dir(id);
  }
  return nested_perch_dir(*parent_id, id);
}

std::optional<std::filesystem::path> perch_ready_path(std::string_view id,
                                                      std::optional<std::string_view> parent) {
  auto dir = perch_dir(id, parent);
  if (!dir) return std::nullopt;
  return ready_path(*dir);
}

}  // namespace vyn
