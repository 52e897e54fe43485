/*
 * Checks the length and alphabet of random_hex for sizes from 0 to 100 bytes, and that two 16-byte
 * results differ.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

namespace vyn::platform {
namespace {

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerByteAndNeverRepeats) {
  for (std::size_t bytes : {0u, 1u, 16u, 100u}) {
    auto text = random_hex(bytes);
    EXPECT_EQ(text.size(), 2 * bytes);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
}  // namespace vyn::platform
