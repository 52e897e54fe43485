#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/child_process.h"

#include "common/spool.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "suite/cases.h"
#include "suite/located.h"
#include "support/build_paths.h"
#include "support/home.h"

namespace vyn::suite {
namespace {

// Where each case's name stands in the case file: the line of its "VYN_CASE(name)", 1-based.
std::map<std::string, int, std::less<>> case_lines() {
  std::ifstream cases(std::filesystem::path(test::build_paths::source_dir) / "suite" / "cases.cc");
  std::map<std::string, int, std::less<>> lines;
  std::string line;
  for (int number = 1; std::getline(cases, line); ++number) {
    // Only a line that begins with this text counts, so an indented or commented-out case is not
    // listed.
    static const std::string_view opening = "VYN_CASE(";
    if (!line.starts_with(opening)) continue;
    auto close = line.find(')');
    if (close == std::string::npos) continue;
    // For "VYN_CASE(abc)" the closing bracket is at index 12 and the opening is 9 long, so the 3
    // characters from index 9 are the name.
    lines.emplace(line.substr(opening.size(), close - opening.size()), number);
  }
  return lines;
}

// The suite's table of cases: each name, in the order the entry passes them, with the line it
// stands on and its end column.
struct TabledCase {
  std::string_view name;
  int start_line;
  int end_column;
};
constexpr TabledCase TABLED_CASES[] = {
    {"test_doctor_outcome_serializes", 79, 34},     {"test_doctor_result_has_checks", 143, 33},
    {"test_doctor_result_valid_statuses", 153, 37}, {"test_list_outcome_serializes", 49, 32},
    {"test_list_result_online_only", 131, 32},      {"test_list_result_returns_outcome", 122, 36},
    {"test_ring_outcome_serializes", 24, 32},       {"test_send_outcome_serializes", 10, 32},
    {"test_send_result_empty_body", 109, 31},       {"test_send_result_no_perch", 99, 29},
    {"test_stop_outcome_serializes", 67, 32},       {"test_stop_result_no_args", 165, 28},
    {"test_whoami_outcome_serializes", 37, 34},
};

TEST(SuiteTable, EachCaseStandsWhereTheTableOfCasesPutsIt) {
  auto table = case_table();
  ASSERT_EQ(table.size(), std::size(TABLED_CASES));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(TABLED_CASES[i].name));
    EXPECT_EQ(table[i].name, TABLED_CASES[i].name);
    EXPECT_EQ(table[i].start_line, TABLED_CASES[i].start_line);
    EXPECT_EQ(table[i].end_column, TABLED_CASES[i].end_column);
  }
}

TEST(SuiteTable, DescriptorsMatchTheirCases) {
  auto table = case_table();
  const auto expected_lines = case_lines();
  ASSERT_EQ(table.size(), 13u);
  ASSERT_EQ(expected_lines.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CaseDescriptor& c = table[i];
    SCOPED_TRACE(std::string(c.name));
    ASSERT_TRUE(expected_lines.contains(c.name));
    // Strictly ascending order also rules out two cases with the same name.
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, c.name);
    }
    EXPECT_EQ(c.source_file, "suite/cases.cc");
    EXPECT_EQ(c.start_line, expected_lines.find(c.name)->second);
    EXPECT_EQ(c.start_column, 4);
    EXPECT_EQ(c.end_line, c.start_line);
    // The span is as long as the name: one of 10 characters has to end at column 14.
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
      // While this reporter lives, failures raised by the body go to the array and not to this
      // test. It must end before the expectation below, which would otherwise be swallowed too.
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      c.body();
    }
    EXPECT_EQ(failures.size(), 0) << c.name;
  }
  // The count catches a renamed or dropped case, which the suffix filter above would skip in
  // silence.
  EXPECT_EQ(serialisation_cases, 6);
}

// A function of its own, so that a failed check can leave it without ending the test that examines
// the result.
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

// The two parameters differ in type, so this also needs the macro to compare mixed unsigned
// integers.
void equal_counts_check(std::uint32_t sum, std::size_t rows) { VYN_CHECK_EQ(sum, rows); }

TEST(SuiteChecks, EqualityReportShowsBothValues) {
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    equal_counts_check(3, 4);
    equal_counts_check(4, 4);
  }
  // The pair 3 and 4 gives the one failure; the equal pair 4 and 4 must add nothing.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_STREQ(failures.GetTestPartResult(0).message(),
               "assertion `left == right` failed\n  left: 3\n right: 4");
}

struct SuiteRun {
  int exit_code;
  std::string out;
};

SuiteRun run_result_variants() {
  auto child = platform::Child::start(platform::Command::program(VYN_RESULT_VARIANTS),
                                      {.error_stream = platform::ErrorStream::Capture});
  EXPECT_TRUE(child.has_value());
  if (!child) return {-1, ""};
  auto output = child->wait();
  child->release();
  // An exit code of -1 with empty output fails both callers: one wants 0, the other looks for text
  // in the output.
  if (!output) return {-1, ""};
  return {output->exit_code, output->out + output->err};
}

TEST(SuiteRun, AllThirteenCasesPassOnAFreshHome) {
  test::TempHome home{test::set_dwy_home};
  SuiteRun run = run_result_variants();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(run.out.contains("[  PASSED  ] 13 tests.")) << run.out;
  // The empty-body case removes the perch it made.
  EXPECT_FALSE(std::filesystem::exists(home.vynery() / "test-empty-body-perch"));
}

TEST(SuiteRun, APerchNamedLikeTheMissingTargetFailsOnlyTheNoPerchCase) {
  test::TempHome home{test::set_dwy_home};
  std::filesystem::create_directories(home.vynery() / "nonexistent-test-perch-xyz");
  SuiteRun run = run_result_variants();
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(run.out.contains("[  FAILED  ] result_variants.test_send_result_no_perch"))
      << run.out;
  EXPECT_TRUE(run.out.contains("assertion failed: matches!(outcome.status, SendStatus::NoPerch)"))
      << run.out;
  EXPECT_TRUE(run.out.contains("1 FAILED TEST")) << run.out;
}

// The operations the cases call locate the home from the environment at every call, so this
// runs as a child of the test below, whose environment names a home that does not exist yet.
TEST(SuiteOperationsChild, DISABLED_WorkInTheHomeDwyHomeNames) {
  auto named = platform::get_env("DWY_HOME");
  ASSERT_TRUE(named);
  const std::filesystem::path root = platform::path_from_utf8(*named);
  const std::filesystem::path vynery = root / "vynery";
  auto refused = stop_result(std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stop requires an ID or --all");
  EXPECT_FALSE(flat_perch_dir(".."));
  EXPECT_EQ(send_result("..", "me", "hello")->status, SendStatus::NoPerch);
  EXPECT_FALSE(std::filesystem::exists(root)) << "an invalid id creates nothing";

  EXPECT_EQ(flat_perch_dir("alpha"), vynery / "alpha");
  EXPECT_TRUE(std::filesystem::is_directory(vynery));
  EXPECT_FALSE(std::filesystem::exists(vynery / "alpha"));

  test::make_perch(vynery / "a" / "nested" / "a-w1", std::nullopt, true);
  auto sent = send_result("a-w1", "me", "hello");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, SendStatus::Sent);
  EXPECT_EQ(pending_count_at(vynery / "a" / "nested" / "a-w1"), 1);

  test::make_perch(vynery / "alpha", test::info_json("alpha", "listener", "\"n/a\""));
  test::make_perch(vynery / "beta", test::info_json("beta", "listener", "\"n/a\""));
  std::vector<std::string> listed;
  ListOutcome outcome = list_result(false, false, false);
  for (const auto* part : {&outcome.online, &outcome.offline})
    for (const PerchInfo& info : *part) listed.push_back(info.id);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "alpha"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "beta"), listed.end());
  EXPECT_EQ(doctor_result(false).checks.front().name, "dwy layout");

  // The other module functions the suite's tools call by name, in the same home.
  EXPECT_EQ(vynery_dir(), vynery);
  EXPECT_EQ(perch_dir("a-w1"), vynery / "a" / "nested" / "a-w1");
  ASSERT_TRUE(enqueue("alpha", "me", "queued by id"));
  EXPECT_EQ(pending_count("alpha"), 1);
  EXPECT_FALSE(pending_count("..")) << "an invalid id has no spool";
  auto delivered = deliver("beta", "me", "delivered");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(pending_count("beta"), 1);
  auto undeliverable = deliver("a:b", "me", "lost?");
  ASSERT_FALSE(undeliverable) << "a message stored nowhere is an error";
  EXPECT_TRUE(undeliverable.error().contains("not a valid agent id")) << undeliverable.error();
  EXPECT_TRUE(target_is_live("a-w1"));
  EXPECT_FALSE(target_is_live("alpha"));
  auto dirs = all_perch_dirs();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), vynery / "beta"), dirs.end());
  EXPECT_EQ(scan_perches().size(), 2u) << "alpha and beta, each with its record";

  auto one = stop_result("alpha", false);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->stopped, std::vector<std::string>{"alpha"});
  auto all = stop_result(std::nullopt, true);
  ASSERT_TRUE(all) << all.error();
  EXPECT_NE(std::find(all->stopped.begin(), all->stopped.end(), "beta"), all->stopped.end());
}

TEST(SuiteOperations, WorkInTheHomeDwyHomeNames) {
  test::TempHome home;
  auto child = platform::Child::start(
      platform::Command::program(
          VYN_TESTS_BINARY,
          {"--gtest_filter=SuiteOperationsChild.DISABLED_WorkInTheHomeDwyHomeNames",
           "--gtest_also_run_disabled_tests"}),
      {.extra_env = {{"DWY_HOME", (home.home() / "fresh").string()}},
       .error_stream = platform::ErrorStream::Capture});
  ASSERT_TRUE(child) << child.error().message();
  auto output = child->wait();
  child->release();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->out << output->err;
  EXPECT_TRUE(output->out.contains("[  PASSED  ] 1 test.")) << output->out;
}

}  // namespace
}  // namespace vyn::suite
