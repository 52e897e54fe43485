/*
 * Pins down how the `sync` record of a home's settings.json is read, at two levels.
 * parse_sync_settings() takes text and is strict: one malformed field rejects the whole record.
 * load_sync_settings() takes a home and answers with the defaults where there is nothing readable,
 * so a caller cannot tell a broken file from an absent one. Both rest on the state words, whose
 * exact spelling is checked first.
 */
#include <gtest/gtest.h>

#include "common/sync_settings.h"
#include "common/vynery.h"
#include "support/home.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::TempHome;
using test::write_file;

// These words are what settings files hold, so they are spelled out here. The round trip in the
// next test would still pass if writer and reader changed a word together, though existing files
// would stop being readable.
TEST(SyncStateWord, NamesEveryState) {
  EXPECT_STREQ(sync_state_word(SyncState::Unset), "unset");
  EXPECT_STREQ(sync_state_word(SyncState::Enabled), "enabled");
  EXPECT_STREQ(sync_state_word(SyncState::Declined), "declined");
  EXPECT_STREQ(sync_state_word(SyncState::RemindLater), "remind-later");
  EXPECT_STREQ(sync_state_word(SyncState::Failing), "failing");
}

TEST(ParseSyncSettings, ReadsEveryStateWord) {
  for (auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                     SyncState::RemindLater, SyncState::Failing}) {
    // The raw string stops just after the value's opening quote and the last piece closes it:
    // Enabled gives {"sync":{"state":"enabled"}}.
    auto text = std::string(R"({"sync":{"state":")") + sync_state_word(state) + "\"}}";
    auto settings = parse_sync_settings(text);
    ASSERT_TRUE(settings.has_value()) << text;
    EXPECT_EQ(settings->state, state) << text;
  }
}

// Keys the reader does not know, outside `sync` (`theme`) and inside it (`future_key`), do not
// spoil the record. A null timestamp reads as absent, and 4294967295 is the largest count that
// fits 32 unsigned bits.
TEST(ParseSyncSettings, ReadsAFullRecord) {
  auto settings = parse_sync_settings(R"({
    "theme": "dark",
    "sync": {
      "state": "failing",
      "remote_url": "git@example.invalid:me/tracked.git",
      "last_prompted_ts": "2026-01-01T00:00:00Z",
      "remind_after_ts": null,
      "acked_ts": "2026-01-02T00:00:00Z",
      "consecutive_failures": 4294967295,
      "recovered_aborts": 2,
      "last_failure_ts": "2026-01-03T00:00:00Z",
      "last_failure_reason": "remote-404",
      "next_retry_after_ts": "2026-01-04T00:00:00Z",
      "future_key": [1, 2, 3]
    }})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->state, SyncState::Failing);
  EXPECT_EQ(settings->remote_url, "git@example.invalid:me/tracked.git");
  EXPECT_EQ(settings->last_prompted_ts, "2026-01-01T00:00:00Z");
  EXPECT_EQ(settings->remind_after_ts, std::nullopt);
  EXPECT_EQ(settings->acked_ts, "2026-01-02T00:00:00Z");
  EXPECT_EQ(settings->consecutive_failures, 4294967295u);
  EXPECT_EQ(settings->recovered_aborts, 2u);
  EXPECT_EQ(settings->last_failure_ts, "2026-01-03T00:00:00Z");
  EXPECT_EQ(settings->last_failure_reason, "remote-404");
  EXPECT_EQ(settings->next_retry_after_ts, "2026-01-04T00:00:00Z");
}

TEST(ParseSyncSettings, MissingFieldsTakeTheirDefaults) {
  auto settings = parse_sync_settings(R"({"sync":{"state":"enabled"}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->state, SyncState::Enabled);
  // One check covers all the optional fields: any that held a value would make the whole
  // expression true.
  EXPECT_FALSE(settings->remote_url || settings->last_prompted_ts || settings->remind_after_ts ||
               settings->acked_ts || settings->last_failure_ts || settings->last_failure_reason ||
               settings->next_retry_after_ts);
  EXPECT_EQ(settings->consecutive_failures, 0u);
  EXPECT_EQ(settings->recovered_aborts, 0u);

  // An absent state means Unset, but the `sync` object itself must be there, and a state of null
  // is refused (see the unreadable cases below).
  settings = parse_sync_settings(R"({"sync":{}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->state, SyncState::Unset);
}

// The later value replaces the earlier one: 1 then 5 reads as 5, neither an error nor a sum of 6.
TEST(ParseSyncSettings, ARepeatedKeyCountsWithItsLastOccurrence) {
  auto settings = parse_sync_settings(
      R"({"sync":{"state":"declined","recovered_aborts":1,"state":"remind-later","recovered_aborts":5}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->state, SyncState::RemindLater);
  EXPECT_EQ(settings->recovered_aborts, 5u);
}

TEST(ParseSyncSettings, OneBadValueMakesTheWholeRecordUnreadable) {
  // The first cases fail by shape: no JSON, no object at the root, or no `sync` object. State
  // words must match exactly, so an underscore, a capital or a leading space is enough to refuse.
  // Counts must be written as integers from 0 to 4294967295: 1.0 and 1e2 are refused though their
  // values are whole, and so is null, which a timestamp may be. Text after the closing brace
  // spoils an otherwise good record.
  const char* unreadable[] = {
      "not json",
      "",
      R"([{"sync":{"state":"enabled"}}])",
      R"({"other":1})",
      R"({"sync":null})",
      R"({"sync":"enabled"})",
      R"({"sync":{"state":null}})",
      R"({"sync":{"state":"remind_later"}})",
      R"({"sync":{"state":"Enabled"}})",
      R"({"sync":{"state":" enabled"}})",
      R"({"sync":{"state":1}})",
      R"({"sync":{"state":"enabled","remote_url":42}})",
      R"({"sync":{"state":"enabled","acked_ts":false}})",
      R"({"sync":{"state":"enabled","consecutive_failures":-1}})",
      R"({"sync":{"state":"enabled","recovered_aborts":1.5}})",
      R"({"sync":{"state":"enabled","recovered_aborts":1.0}})",
      R"({"sync":{"state":"enabled","recovered_aborts":1e2}})",
      R"({"sync":{"state":"enabled","consecutive_failures":null}})",
      R"({"sync":{"state":"enabled","consecutive_failures":"3"}})",
      R"({"sync":{"state":"enabled","consecutive_failures":4294967296}})",
      R"({"sync":{"state":"enabled"}} trailing)",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse_sync_settings(text).has_value()) << text;
}

TEST(LoadSyncSettings, ReadsTheHomesSettingsFile) {
  TempHome home;
  write_file(home.home() / "settings.json",
             R"({"sync":{"state":"remind-later","remind_after_ts":"2026-02-01T00:00:00Z"}})");
  auto settings = load_sync_settings(home.layout());
  EXPECT_EQ(settings.state, SyncState::RemindLater);
  EXPECT_EQ(settings.remind_after_ts, "2026-02-01T00:00:00Z");
}

TEST(LoadSyncSettings, AnyProblemGivesTheDefaults) {
  TempHome home;
  // Loads afresh on every call, so one home can serve each case in turn. The URL and the count are
  // checked beside the state to catch a record that was only partly reset.
  auto expect_defaults = [&](const char* why) {
    auto settings = load_sync_settings(home.layout());
    EXPECT_EQ(settings.state, SyncState::Unset) << why;
    EXPECT_FALSE(settings.remote_url.has_value()) << why;
    EXPECT_EQ(settings.consecutive_failures, 0u) << why;
  };
  expect_defaults("no settings file");

  // The byte 0xFF never occurs in UTF-8. All else in this record is valid, so letting the byte
  // through would show as Enabled. A raw string would keep \xFF as four characters, hence the
  // escaped quotes.
  write_file(home.home() / "settings.json",
             "{\"sync\":{\"state\":\"enabled\",\"remote_url\":\"\xFF\"}}");
  expect_defaults("not UTF-8");

  // The state and URL are good and come before the bad count; a reader that filled in fields as it
  // went would leave Enabled and "r" behind.
  write_file(home.home() / "settings.json",
             R"({"sync":{"state":"enabled","remote_url":"r","consecutive_failures":-2}})");
  expect_defaults("negative count beside a valid state");

  // The file has to go first, since a directory cannot be created under a name a file still holds.
  // The path then exists but has no contents to read.
  fs::remove(home.home() / "settings.json");
  fs::create_directory(home.home() / "settings.json");
  expect_defaults("a directory in place of the file");
}

}  // namespace
}  // namespace vyn
