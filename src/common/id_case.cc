/*
 * Compares perch ids by upper-casing them one code point at a time, and looks for a directory that
 * matches an id only in that form. The search lists the folder where the id's own directory would
 * lie. One caller turns a match into a usage error before a perch is made, the other asks only
 * where file names ignore case.
 */
#include "common/id_case.h"

#include <utf8proc.h>

#include "common/perch_path.h"
#include "common/perch_walk.h"
#include "common/vynery.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace vyn {
namespace {

// Each code point upper-cased on its own; bytes that are not UTF-8 stay as they are.
std::u32string upper_cased(std::string_view text) {
  std::u32string folded;
  for (std::size_t at = 0; at < text.size();) {
    auto step = platform::next_code_point(text, at);
    if (step.code_point) {
      folded.push_back(
          static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(*step.code_point))));
    } else {
      // An invalid byte is lifted above U+10FFFF, the last code point: 0xFF becomes 0x1100FF,
      // which equals the same byte elsewhere but no real character.
      for (std::size_t i = 0; i < step.length; ++i) {
        folded.push_back(0x110000 + static_cast<unsigned char>(text[at + i]));
      }
    }
    at += step.length;
  }
  return folded;
}

}  // namespace

bool same_but_for_case(std::string_view a, std::string_view b) {
  return upper_cased(a) == upper_cased(b);
}

std::optional<std::string> case_twin(const Home& home, std::string_view id) {
  auto perch = resolve_perch(home, id);
  if (!perch) return std::nullopt;
  auto neighbours = child_directories(perch->dir.parent_path());
  if (!neighbours) return std::nullopt;
  const std::u32string wanted = upper_cased(id);
  std::optional<std::string> twin;
  for (const auto& dir : *neighbours) {
    std::string name = platform::path_text_lossy(dir.filename());
    // An exact name overrules a twin found earlier in the listing, so the loop cannot stop at the
    // first twin.
    if (name == id) return std::nullopt;
    if (!twin && upper_cased(name) == wanted) twin = std::move(name);
  }
  return twin;
}

Result<void> refuse_case_twin(const Home& home, std::string_view id) {
  auto twin = case_twin(home, id);
  if (!twin) return {};
  return std::unexpected(Error::usage("cannot make a perch for " + std::string(id) +
                                      ": the perch " + *twin + " differs from it only in case"));
}

std::optional<std::string> case_twin_shadowing(const Home& home, std::string_view id) {
  if (!platform::file_names_ignore_case()) return std::nullopt;
  return case_twin(home, id);
}

}  // namespace vyn
