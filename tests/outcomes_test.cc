#include "common/outcomes.h"

#include <gtest/gtest.h>

#include <limits>

namespace vyn {
namespace {

TEST(OutcomeJson, WorkedRecordsSerialiseExactly) {
  EXPECT_EQ(serialize(SendOutcome{"test", SendStatus::NoPerch, false}),
            R"({"target":"test","status":"no_perch","queued":false})");
  EXPECT_EQ(serialize(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
            R"({"target":"target","status":"queued","reply":null})");
  EXPECT_EQ(serialize(WhoamiOutcome{"test-agent", true}),
            R"({"vyn_id":"test-agent","is_live":true})");
  EXPECT_EQ(
      serialize(ListOutcome{{PerchInfo{"agent1", 3, PerchState::Listener, true, false}}, {}}),
      R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})");
  EXPECT_EQ(serialize(StopOutcome{{"agent1"}, StopMode::Single}),
            R"({"stopped":["agent1"],"mode":"single"})");
  EXPECT_EQ(
      serialize(DoctorOutcome{{DoctorCheck{"test-check", CheckStatus::Pass, "all good"}}, 1, 0, 0}),
      R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})");
}

TEST(OutcomeJson, EmptyListsAbsentReplyAndIndependentFieldsAreAllWritten) {
  EXPECT_EQ(serialize(ListOutcome{}), R"({"online":[],"offline":[]})");
  EXPECT_EQ(serialize(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})");
  EXPECT_EQ(serialize(DoctorOutcome{{}, 0, 0, 0}),
            R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
  EXPECT_EQ(serialize(SendOutcome{"a", SendStatus::Queued, true}),
            R"({"target":"a","status":"queued","queued":true})");
  EXPECT_EQ(serialize(SendOutcome{"a", SendStatus::Sent, true}),
            R"({"target":"a","status":"sent","queued":true})");
  EXPECT_EQ(serialize(RingOutcome{"t", RingStatus::SentAndReplied, "pong"}),
            R"({"target":"t","status":"sent_and_replied","reply":"pong"})");
  EXPECT_EQ(serialize(StopOutcome{{"a", "b"}, StopMode::All}),
            R"({"stopped":["a","b"],"mode":"all"})");
  EXPECT_EQ(serialize(ListOutcome{{PerchInfo{"a", 0, std::nullopt, true, true}},
                                  {PerchInfo{"b", 1, PerchState::Live, false, false}}}),
            R"({"online":[{"id":"a","pending":0,"state":"unknown","online":true,"is_live":true}],)"
            R"("offline":[{"id":"b","pending":1,"state":"live","online":false,"is_live":false}]})");
}

TEST(OutcomeJson, EnumerationsAreTheirWords) {
  EXPECT_EQ(serialize(SendStatus::Sent), R"("sent")");
  EXPECT_EQ(serialize(SendStatus::EmptyMessage), R"("empty_message")");
  EXPECT_EQ(serialize(RingStatus::SentAndReplied), R"("sent_and_replied")");
  EXPECT_EQ(serialize(RingStatus::NoPerch), R"("no_perch")");
  EXPECT_EQ(serialize(StopMode::All), R"("all")");
}

TEST(OutcomeJson, LargestNumbersWriteAllTheirDigits) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(
      serialize(PerchInfo{"a", u64_max, PerchState::Live, false, false}),
      R"({"id":"a","pending":18446744073709551615,"state":"live","online":false,"is_live":false})");
  EXPECT_EQ(serialize(DoctorOutcome{{}, u32_max, u32_max, 0}),
            R"({"checks":[],"pass_count":4294967295,"warn_count":4294967295,"fail_count":0})");
}

TEST(OutcomeJson, TextsAreEscapedByCharacterClass) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"a/b \x7f", "\"a/b \x7f\""},                                  // '/' and DEL stay as they are
      {"caf\xC3\xA9 \xE2\x9C\x96", "\"caf\xC3\xA9 \xE2\x9C\x96\""},  // raw UTF-8
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},            // repaired, never refused
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize(DoctorCheck{c.text, CheckStatus::Warn, ""}),
              R"({"name":)" + c.json + R"(,"status":"warn","detail":""})")
        << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vyn
