#include <gtest/gtest.h>

#include "suite/cases.h"

namespace vyn::suite {

// GoogleTest's own failure macros prefix the message; the suite reports it exactly.
void fail_case(const std::string& message, const char* file, int line) {
  testing::internal::AssertHelper(testing::TestPartResult::kFatalFailure, file, line,
                                  message.c_str()) = testing::Message();
}

}  // namespace vyn::suite
