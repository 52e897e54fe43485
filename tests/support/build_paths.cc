/*
 * Turns the build's path macros into linkable constants; without the header's extern declarations,
 * const would keep each local to this source.
 */
#include "support/build_paths.h"

namespace vyn::test::build_paths {

const char* const test_child = VYN_BUILD_TEST_CHILD;
const char* const tests_binary = VYN_BUILD_TESTS_BINARY;
const char* const binary_dir = VYN_BUILD_BINARY_DIR;
const char* const source_dir = VYN_BUILD_SOURCE_DIR;
const char* const cli = VYN_BUILD_CLI;
const char* const result_variants = VYN_BUILD_RESULT_VARIANTS;

}  // namespace vyn::test::build_paths
