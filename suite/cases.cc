// The suite's cases. Each name stands on the line the suite's table of cases names for it, and
// its descriptor records that line: blank lines hold the names in place, so keep them.
// clang-format off
#include "suite/cases.h"
#include "common/outcomes.h"
#include "suite/located.h"

namespace vyn::suite {

// The outcome is built by hand, so no home is involved; the status has to come out as the word
// `no_perch`, not as the enumerator is spelled.
VYN_CASE(test_send_outcome_serializes) {
  SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
  std::string json = serialize(outcome);
  // Each check looks for a fragment, so key order and further fields are left open, but spacing is
  // not: a blank after the colon would fail it.
  VYN_CHECK(json.contains("\"target\":\"test\""),
            R"m(assertion failed: json.contains("\"target\":\"test\""))m");
  VYN_CHECK(json.contains("\"status\":\"no_perch\""),
            R"m(assertion failed: json.contains("\"status\":\"no_perch\""))m");
  VYN_CHECK(json.contains("\"queued\":false"),
            R"m(assertion failed: json.contains("\"queued\":false"))m");
}




VYN_CASE(test_ring_outcome_serializes) {
  RingOutcome outcome{.target = "target", .status = RingStatus::Queued, .reply = std::nullopt};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"status\":\"queued\""),
            R"m(assertion failed: json.contains("\"status\":\"queued\""))m");
  // An absent reply has to appear as an explicit null; leaving the key out would fail here.
  VYN_CHECK(json.contains("\"reply\":null"),
            R"m(assertion failed: json.contains("\"reply\":null"))m");
}





VYN_CASE(test_whoami_outcome_serializes) {
  // The initializer names two members only; the existence flag that whoami_result also fills keeps
  // its default and is not checked.
  WhoamiOutcome outcome{.vyn_id = "test-agent", .is_live = true};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"vyn_id\":\"test-agent\""),
            R"m(assertion failed: json.contains("\"vyn_id\":\"test-agent\""))m");
  VYN_CHECK(json.contains("\"is_live\":true"),
            R"m(assertion failed: json.contains("\"is_live\":true"))m");
}




VYN_CASE(test_list_outcome_serializes) {
  // `online` and `is_live` are separate flags and are deliberately unequal in this value, though
  // the checks below look only at the id and the pending count.
  PerchInfo agent{.id = "agent1",
                  .pending = 3,
                  .state = PerchState::Listener,
                  .online = true,
                  .is_live = false};
  // serialize gets the lists ready-made: the agent is online because it is placed in that list
  // here.
  ListOutcome outcome{.online = {agent}, .offline = {}};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"id\":\"agent1\""),
            R"m(assertion failed: json.contains("\"id\":\"agent1\""))m");
  VYN_CHECK(json.contains("\"pending\":3"),
            R"m(assertion failed: json.contains("\"pending\":3"))m");
}





VYN_CASE(test_stop_outcome_serializes) {
  StopOutcome outcome{.stopped = {"agent1"}, .mode = StopMode::Single};
  std::string json = serialize(outcome);
  // A single stopped id still has to be written as an array, even in single mode.
  VYN_CHECK(json.contains("\"stopped\":[\"agent1\"]"),
            R"m(assertion failed: json.contains("\"stopped\":[\"agent1\"]"))m");
  VYN_CHECK(json.contains("\"mode\":\"single\""),
            R"m(assertion failed: json.contains("\"mode\":\"single\""))m");
}




VYN_CASE(test_doctor_outcome_serializes) {
  DoctorCheck check{.name = "test-check", .status = CheckStatus::Pass, .detail = "all good"};
  // The counts are set by hand to agree with the one passing check; nothing here derives them from
  // the list.
  DoctorOutcome outcome{.checks = {check}, .pass_count = 1, .warn_count = 0, .fail_count = 0};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"name\":\"test-check\""),
            R"m(assertion failed: json.contains("\"name\":\"test-check\""))m");
  VYN_CHECK(json.contains("\"pass_count\":1"),
            R"m(assertion failed: json.contains("\"pass_count\":1"))m");
}










// The cases below drive the operations in the home the environment selects.
VYN_CASE(test_send_result_no_perch) {
  // Relies on the selected home holding no perch of this name. A missing perch is expected as an
  // outcome with a status, not as an error, so the result must hold a value before it is
  // dereferenced.
  auto outcome = send_result("nonexistent-test-perch-xyz", "test-from", "hello");
  VYN_REQUIRE_OUTCOME(outcome);
  VYN_CHECK(outcome->status == SendStatus::NoPerch,
            "assertion failed: matches!(outcome.status, SendStatus::NoPerch)");
  VYN_CHECK(!outcome->queued, "assertion failed: !outcome.queued");
}



VYN_CASE(test_send_result_empty_body) {
  // Without a path for the id, both the creation and the removal are skipped and the send still
  // runs.
  std::optional<std::filesystem::path> dir = flat_perch_dir("test-empty-body-perch");
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing, so a directory that can't be
  // made shows up only through the send's status.
  if (dir) std::filesystem::create_directories(*dir, ignored);
  // The body is three blanks, not a zero-length string: whitespace alone has to count as an empty
  // message.
  auto outcome = send_result("test-empty-body-perch", "test-from", "   ");
  // The check below returns from the case on an error, so a later removal would be skipped and
  // leave the directory in the home.
  if (dir) std::filesystem::remove_all(*dir, ignored);  // gone before the outcome is examined
  VYN_REQUIRE_OUTCOME(outcome);
  VYN_CHECK(outcome->status == SendStatus::EmptyMessage,
            "assertion failed: matches!(outcome.status, SendStatus::EmptyMessage)");
}



// Runs against whatever the home holds; with no agents both loops run zero times and the case
// passes.
VYN_CASE(test_list_result_returns_outcome) {
  ListOutcome outcome = list_result(false, false, false);
  // Any lengths will do; each entry must stand in the list its flag names.
  for (const PerchInfo& info : outcome.online)
    VYN_CHECK(info.online, "assertion failed: info.online");
  for (const PerchInfo& info : outcome.offline)
    VYN_CHECK(!info.online, "assertion failed: !info.online");
}

VYN_CASE(test_list_result_online_only) {
  ListOutcome outcome = list_result(true, false, false);
  for (const PerchInfo& info : outcome.online) {
    VYN_CHECK(info.online, "assertion failed: info.online");
  }
  // The home may well have offline agents, so with the first argument true the list has to be
  // empty whatever is there.
  VYN_CHECK(outcome.offline.empty(), "assertion failed: outcome.offline.is_empty()");
}





VYN_CASE(test_doctor_result_has_checks) {
  DoctorOutcome outcome = doctor_result(false);
  VYN_CHECK(!outcome.checks.empty(), "doctor should have at least 1 check");
  // Widening the first count makes the whole sum 64-bit: 4294967295 + 1 gives 4294967296 and fails
  // the range check below, where a 32-bit sum would wrap to 0.
  std::uint64_t total = std::uint64_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
  VYN_CHECK(total <= std::numeric_limits<std::uint32_t>::max(), "attempt to add with overflow");
  // The narrowing loses nothing after the range check. Every check has to be counted under one of
  // the three results: 2 passes, 1 warning and 0 failures need exactly 3 entries.
  VYN_CHECK_EQ(static_cast<std::uint32_t>(total), outcome.checks.size());
}



VYN_CASE(test_doctor_result_valid_statuses) {
  DoctorOutcome outcome = doctor_result(false);
  for (const DoctorCheck& check : outcome.checks) {
    // Held as a std::string, so the comparisons below go by text and the word can be appended to
    // the message.
    const std::string status = word(check.status);
    VYN_CHECK(status == "pass" || status == "warn" || status == "fail",
              "unexpected status: " + status);
  }
}




VYN_CASE(test_stop_result_no_args) {
  // With neither an id nor all mode there is nothing to select, so an error is required; its text
  // is not compared.
  auto result = stop_result(std::nullopt, false);
  VYN_CHECK(!result.has_value(), "assertion failed: result.is_err()");
}

// The table handed to the runner, in ascending order of name.
constexpr CaseDescriptor CASES[] = {
    VYN_CASE_ENTRY(test_doctor_outcome_serializes),
    VYN_CASE_ENTRY(test_doctor_result_has_checks),
    VYN_CASE_ENTRY(test_doctor_result_valid_statuses),
    VYN_CASE_ENTRY(test_list_outcome_serializes),
    VYN_CASE_ENTRY(test_list_result_online_only),
    VYN_CASE_ENTRY(test_list_result_returns_outcome),
    VYN_CASE_ENTRY(test_ring_outcome_serializes),
    VYN_CASE_ENTRY(test_send_outcome_serializes),
    VYN_CASE_ENTRY(test_send_result_empty_body),
    VYN_CASE_ENTRY(test_send_result_no_perch),
    VYN_CASE_ENTRY(test_stop_outcome_serializes),
    VYN_CASE_ENTRY(test_stop_result_no_args),
    VYN_CASE_ENTRY(test_whoami_outcome_serializes),
};

// The span views a namespace-scope constant and stays valid for the whole run. A case body reaches
// the runner only through its entry in that table, so a new case needs one, placed by name.
std::span<const CaseDescriptor> case_table() { return CASES; }

}  // namespace vyn::suite
