#include "vyn/send.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>

#include "common/db.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "support/home.h"
#include "support/listener.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using test::info_json;
using test::make_perch;
using test::TempHome;

using Messages = std::vector<std::pair<std::string, std::string>>;

// The (from, body) pairs in a perch's spool; empty when it has none.
Messages spooled(const fs::path& perch) {
  if (!fs::exists(perch / "spool.db")) return {};
  auto db = Connection::open(perch / "spool.db");
  EXPECT_TRUE(db);
  auto query = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
  EXPECT_TRUE(query);
  Messages messages;
  while (query->step() == true) messages.emplace_back(*query->column_text(0), *query->column_text(1));
  return messages;
}

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

TEST(Send, OutcomeFollowsPerchAndLiveness) {
  const std::string live = pid_text(platform::current_pid());
  const std::string dead = pid_text(test::dead_pid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& vynery)> setup;
    std::string target;
    std::string body;
    SendStatus status;
    bool spooled;  // where the message went, when it went anywhere
  };
  const Case cases[] = {
      {"no perch, even with an empty body", [](auto&) {}, "ghost", "", SendStatus::NoPerch, false},
      {"no perch", [](auto&) {}, "ghost", "hello", SendStatus::NoPerch, false},
      {"perch without ready, blank body", [](auto& v) { make_perch(v / "t", std::nullopt); }, "t",
       "   ", SendStatus::EmptyMessage, false},
      {"perch without ready", [](auto& v) { make_perch(v / "t", info_json("t", "listener", "1")); },
       "t", "hello", SendStatus::Queued, true},
      {"ready, no info.json", [](auto& v) { make_perch(v / "t", std::nullopt, true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, blank body", [](auto& v) { make_perch(v / "t", std::nullopt, true); }, "t",
       "\t\n ", SendStatus::EmptyMessage, false},
      {"ready, info.json without pid", [](auto& v) { make_perch(v / "t", "{}", true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, text pid", [](auto& v) { make_perch(v / "t", info_json("t", "live", "\"x\""), true); },
       "t", "hello", SendStatus::Sent, true},
      {"ready, live pid", [&](auto& v) { make_perch(v / "t", info_json("t", "live", live), true); },
       "t", "hello", SendStatus::Sent, true},
      {"ready, dead pid, live parent",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", dead, live), true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, dead pid, dead parent",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", dead, dead), true); }, "t",
       "hello", SendStatus::Queued, true},
      {"ready, dead pid, no parent",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", dead), true); }, "t", "hello",
       SendStatus::Queued, true},
      {"nested worker perch", [](auto& v) { make_perch(v / "a" / "nested" / "a-w1", std::nullopt, true); },
       "a-w1", "hello", SendStatus::Sent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.setup(home.vynery());
    auto outcome = send_result(c.target, "me", c.body);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->target, c.target);
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->queued, c.status == SendStatus::Queued);

    fs::path perch = c.target == "a-w1" ? home.vynery() / "a" / "nested" / "a-w1"
                                        : home.vynery() / c.target;
    EXPECT_EQ(spooled(perch), (c.spooled ? Messages{{"me", "hello"}} : Messages{}));
    if (c.status == SendStatus::NoPerch) {
      EXPECT_FALSE(fs::exists(perch));
    }
    if (!c.spooled) {
      EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
  }
}

TEST(Send, InvalidTargetIdsHaveNoPerch) {
  TempHome home;
  make_perch(home.vynery() / "b", std::nullopt, true);
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a:b", "..-w1"}) {
    auto outcome = send_result(id, "me", "hello");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->target, id);
    EXPECT_EQ(outcome->status, SendStatus::NoPerch) << id;
    EXPECT_FALSE(outcome->queued);
  }
  EXPECT_EQ(spooled(home.vynery() / "b"), Messages{});
  EXPECT_FALSE(fs::exists(home.vynery() / ".." / "spool.db"));
}

TEST(Send, BodyIsTrimmedOfUnicodeWhiteSpace) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt);
  ASSERT_EQ(send_result("t", "me", "  hi \n")->status, SendStatus::Queued);
  // U+3000 IDEOGRAPHIC SPACE and U+2003 EM SPACE around, U+00A0 inside stays.
  ASSERT_EQ(send_result("t", "", "\xe3\x80\x80h\xc2\xa0i\xe2\x80\x83")->status, SendStatus::Queued);
  ASSERT_EQ(send_result("t", "me", "\xe3\x80\x80\xe2\x80\x83")->status, SendStatus::EmptyMessage);
  EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hi"}, {"", "h\xc2\xa0i"}}));
}

TEST(Send, ReachableListenerGetsOneFrameAndNothingIsSpooled) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "live target" : "target without ready");
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, ready);
    test::Listener listener;
    test::add_registry_row(home.vynery(), "t", listener.address(),
                           std::int64_t{platform::current_pid()});

    auto outcome = send_result("t", ready ? "bob" : "", "  hi there ");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, ready ? SendStatus::Sent : SendStatus::Queued);
    EXPECT_EQ(outcome->queued, !ready);
    EXPECT_EQ(listener.received(),
              std::vector<std::string>{*frame_message(ready ? "bob" : "", "hi there")});
    EXPECT_FALSE(fs::exists(home.vynery() / "t" / "spool.db"));
    EXPECT_TRUE(lookup_address("t", home.vynery()));
  }
}

TEST(Send, RefusedConnectionSpoolsAndDropsTheRowOnlyForADeadListener) {
  struct Case {
    std::string name;
    std::variant<std::int64_t, std::string> pid;
    bool row_kept;
  };
  const Case cases[] = {
      {"dead listener", std::int64_t{test::dead_pid()}, false},
      {"live listener", std::int64_t{platform::current_pid()}, true},
      {"unreadable pid", std::string("n/a"), true},
      {"pid out of range", std::int64_t{4294967296}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, true);
    std::string address = "127.0.0.1:" + std::to_string(test::unused_port());
    test::add_registry_row(home.vynery(), "t", address, c.pid);

    auto outcome = send_result("t", "me", "hello");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, SendStatus::Sent);
    EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
    EXPECT_EQ(lookup_address("t", home.vynery()).has_value(), c.row_kept);
  }
}

TEST(Send, UnparsableAddressSpoolsAndKeepsTheRow) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt, true);
  test::add_registry_row(home.vynery(), "t", "localhost:80", std::int64_t{test::dead_pid()});
  EXPECT_EQ(send_result("t", "me", "hello")->status, SendStatus::Sent);
  EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
  EXPECT_EQ(lookup_address("t", home.vynery()), "localhost:80");
}

TEST(Send, BrokenStoresDoNotChangeTheOutcome) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt);
  std::mt19937 random(11);
  std::string noise(4096, '\0');
  for (auto& byte : noise) byte = static_cast<char>(random());
  test::write_file(home.vynery() / "t" / "spool.db", noise);
  test::write_file(home.vynery() / ".registry", noise);

  auto outcome = send_result("t", "me", "hello");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::Queued);
  EXPECT_TRUE(outcome->queued);
  auto pending = pending_count_at(home.vynery() / "t");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "file is not a database");
  EXPECT_FALSE(fs::exists(home.vynery() / "t" / ".has-messages"));
}

}  // namespace
}  // namespace vyn
