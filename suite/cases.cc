// The suite's cases. The serialisation cases build outcome records in memory and check
// their JSON text; the operation cases run against this machine's suite home. Each case's
// name stands on the line its descriptor records: keep lines in place when editing.
#include "common/outcomes.h"
#include "suite/cases.h"

namespace vyn::suite {


VYN_CASE(test_send_outcome_serializes) {
  SendOutcome outcome{.target = "test", .status = SendStatus::NoPerch, .queued = false};
  std::string json = serialize(outcome);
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
  VYN_CHECK(json.contains("\"reply\":null"),
            R"m(assertion failed: json.contains("\"reply\":null"))m");
}





VYN_CASE(test_whoami_outcome_serializes) {
  WhoamiOutcome outcome{.vyn_id = "test-agent", .is_live = true};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"vyn_id\":\"test-agent\""),
            R"m(assertion failed: json.contains("\"vyn_id\":\"test-agent\""))m");
  VYN_CHECK(json.contains("\"is_live\":true"),
            R"m(assertion failed: json.contains("\"is_live\":true"))m");
}




VYN_CASE(test_list_outcome_serializes) {
  PerchInfo agent{.id = "agent1",
                  .pending = 3,
                  .state = "listener",
                  .online = true,
                  .is_live = false};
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
  VYN_CHECK(json.contains("\"stopped\":[\"agent1\"]"),
            R"m(assertion failed: json.contains("\"stopped\":[\"agent1\"]"))m");
  VYN_CHECK(json.contains("\"mode\":\"single\""),
            R"m(assertion failed: json.contains("\"mode\":\"single\""))m");
}




VYN_CASE(test_doctor_outcome_serializes) {
  DoctorCheck check{.name = "test-check", .status = "pass", .detail = "all good"};
  DoctorOutcome outcome{
      .checks = {check}, .pass_count = 1, .warn_count = 0, .fail_count = 0};
  std::string json = serialize(outcome);
  VYN_CHECK(json.contains("\"name\":\"test-check\""),
            R"m(assertion failed: json.contains("\"name\":\"test-check\""))m");
  VYN_CHECK(json.contains("\"pass_count\":1"),
            R"m(assertion failed: json.contains("\"pass_count\":1"))m");
}

// Lines 99 to 175 hold the operation cases, each name on the line its descriptor records.






















































































// The table handed to the runner, in ascending order of name.
constexpr CaseDescriptor kCases[] = {
    VYN_CASE_ENTRY(test_doctor_outcome_serializes),
    VYN_CASE_ENTRY(test_list_outcome_serializes),
    VYN_CASE_ENTRY(test_ring_outcome_serializes),
    VYN_CASE_ENTRY(test_send_outcome_serializes),
    VYN_CASE_ENTRY(test_stop_outcome_serializes),
    VYN_CASE_ENTRY(test_whoami_outcome_serializes),
};

std::span<const CaseDescriptor> case_table() { return kCases; }

}  // namespace vyn::suite
