// Where the build put the programs the tests start.
//
// The paths are written into one generated source (from support/build_paths.cc.in), never onto
// a compile line, so that the other test sources do not depend on the build directory's
// location and a compiler cache can share them between checkouts.
#pragma once

namespace vyn::test::build_paths {

extern const char* const test_child;       // the helper program that sleeps or plays git
extern const char* const tests_binary;     // this test executable
extern const char* const binary_dir;       // the build directory
extern const char* const source_dir;       // the source tree
extern const char* const cli;              // the vyn command-line tool
extern const char* const result_variants;  // the suite executable

}  // namespace vyn::test::build_paths

#define VYN_TEST_CHILD (::vyn::test::build_paths::test_child)
#define VYN_TESTS_BINARY (::vyn::test::build_paths::tests_binary)
#define VYN_BINARY_DIR (::vyn::test::build_paths::binary_dir)
#define VYN_CLI (::vyn::test::build_paths::cli)
#define VYN_RESULT_VARIANTS (::vyn::test::build_paths::result_variants)
