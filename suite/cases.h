// The result_variants suite: its case descriptors and the check its cases fail with.
//
// The entry hands the static table of descriptors, sorted by name, to GoogleTest, which
// selects, runs and reports the cases. A case body takes nothing and returns nothing; it
// passes by returning and fails at its first failed check, whose message is reported as
// it is, with nothing added. The table is immutable; case bodies may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::suite {

enum class CaseKind { Unit, Integration };

struct CaseDescriptor {
  std::string_view name;
  std::string_view source_file;  // relative to the source tree, as the build records it
  int start_line;                // the line of the case's name
  int start_column;
  int end_line;
  int end_column;
  bool ignored;
  std::string_view ignore_message;
  bool should_fail;
  CaseKind kind;
  void (*body)();
};

// The cases, in ascending order of name.
std::span<const CaseDescriptor> case_table();

// Fails the running case with exactly `message`, reported at `file`:`line`.
void fail_case(const std::string& message, const char* file, int line);

}  // namespace vyn::suite

// Defines the body of the case `name` and records the line it stands on.
#define VYN_CASE(name)                  \
  constexpr int name##_line = __LINE__; \
  void name()

// Ends the case as failed with `message` unless `condition` holds.
#define VYN_CHECK(condition, message)                         \
  do {                                                        \
    if (!(condition)) {                                       \
      ::vyn::suite::fail_case((message), __FILE__, __LINE__); \
      return;                                                 \
    }                                                         \
  } while (false)

// Ends the case as failed, reporting the error, unless the operation's `result` holds an
// outcome.
#define VYN_REQUIRE_OUTCOME(result)                                  \
  do {                                                               \
    if (!(result).has_value()) {                                     \
      ::vyn::suite::fail_case((result).error(), __FILE__, __LINE__); \
      return;                                                        \
    }                                                                \
  } while (false)

// Ends the case as failed with an equality report showing both values unless they are equal.
#define VYN_CHECK_EQ(left, right)                                                   \
  do {                                                                              \
    auto&& vyn_left = (left);                                                       \
    auto&& vyn_right = (right);                                                     \
    if (!(vyn_left == vyn_right)) {                                                 \
      ::vyn::suite::fail_case(                                                      \
          "assertion `left == right` failed\n  left: " + std::to_string(vyn_left) + \
              "\n right: " + std::to_string(vyn_right),                             \
          __FILE__, __LINE__);                                                      \
      return;                                                                       \
    }                                                                               \
  } while (false)

// The descriptor of a case defined with VYN_CASE in this file.
#define VYN_CASE_ENTRY(name)                                           \
  ::vyn::suite::CaseDescriptor {                                       \
#name, __FILE__, name##_line, 4, name##_line,                      \
        4 + static_cast < int>(std::string_view(#name).size()), false, \
        {}, false, ::vyn::suite::CaseKind::Integration, &name          \
  }
