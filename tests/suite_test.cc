#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "suite/cases.h"
#include "support/home.h"

namespace vyn::suite {
namespace {

// Where each case's name stands in the case file. Operation cases join the table once they
// are built; a case in the table must have its line here.
const std::map<std::string_view, int> kExpectedLines = {
    {"test_doctor_outcome_serializes", 79}, {"test_doctor_result_has_checks", 143},
    {"test_doctor_result_valid_statuses", 153}, {"test_list_outcome_serializes", 49},
    {"test_list_result_online_only", 131},  {"test_list_result_returns_outcome", 122},
    {"test_ring_outcome_serializes", 24},   {"test_send_outcome_serializes", 10},
    {"test_send_result_empty_body", 109},   {"test_send_result_no_perch", 99},
    {"test_stop_outcome_serializes", 67},   {"test_stop_result_no_args", 165},
    {"test_whoami_outcome_serializes", 37},
};

TEST(SuiteTable, DescriptorsMatchTheirCases) {
  auto table = case_table();
  ASSERT_GE(table.size(), 6u);
  ASSERT_LE(table.size(), kExpectedLines.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CaseDescriptor& c = table[i];
    SCOPED_TRACE(std::string(c.name));
    ASSERT_TRUE(kExpectedLines.contains(c.name));
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, c.name);
    }
    EXPECT_EQ(c.source_file, "suite/cases.cc");
    EXPECT_EQ(c.start_line, kExpectedLines.at(c.name));
    EXPECT_EQ(c.start_column, 4);
    EXPECT_EQ(c.end_line, c.start_line);
    EXPECT_EQ(c.end_column, 4 + static_cast<int>(c.name.size()));
    EXPECT_FALSE(c.ignored);
    EXPECT_TRUE(c.ignore_message.empty());
    EXPECT_FALSE(c.should_fail);
    EXPECT_EQ(c.kind, CaseKind::Integration);
    EXPECT_NE(c.body, nullptr);
  }
}

TEST(SuiteTable, SerialisationCasesAreAllPresentAndPass) {
  test::TempHome home;
  int serialisation_cases = 0;
  for (const CaseDescriptor& c : case_table()) {
    if (!c.name.ends_with("_outcome_serializes")) continue;
    ++serialisation_cases;
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      c.body();
    }
    EXPECT_EQ(failures.size(), 0) << c.name;
  }
  EXPECT_EQ(serialisation_cases, 6);
}

void two_failing_checks() {
  VYN_CHECK(false, R"m(assertion failed: json.contains("\"id\":\"agent1\""))m");
  VYN_CHECK(false, "never reached");
}

TEST(SuiteChecks, FirstFailedCheckEndsTheCaseWithExactlyItsMessage) {
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    two_failing_checks();
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  EXPECT_STREQ(failures.GetTestPartResult(0).message(),
               R"m(assertion failed: json.contains("\"id\":\"agent1\""))m");
}

}  // namespace
}  // namespace vyn::suite
