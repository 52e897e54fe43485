// Agent ids as every operation takes them, and what a perch must be before an operation
// reads or writes its stores: the rules in the library, then the tool refusing as they say.
#include "vyn/agent_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/perch_files.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/host_session.h"
#include "vyn/listen.h"
#include "vyn/recv.h"
#include "vyn/ring.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TempHome;

// A directory link at `link` to `target`; false where the system will not make one (Wine).
bool link_directory(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

std::int64_t pending_in(const fs::path& perch) {
  return pending_count_if_present(perch).value_or(-1);
}

TEST(AgentIds, SendersFollowTheTargetRuleAndShowAsThemselves) {
  struct Case {
    std::string id;
    bool target, sender;
  };
  const std::vector<Case> cases{
      {"web-6719", true, true},
      {"a.b_c", true, true},
      {"\xC3\xA9t\xC3\xA9", true, true},
      {"bob-w1", true, true},
      {"", false, true},  // the frame's no-sender form
      {"a\nb", true, false},
      {"your user", true, false},
      {"x\x1by", true, false},
      {"a\xC2\xA0"
       "b",
       true, false},  // no-break space
      {"a\xE2\x80\xA8"
       "b",
       true, false},  // line separator
      {"a\xE2\x80\xAE"
       "b",
       true, false},  // right-to-left override
      {std::string("bad\xFF"), true, false},
      {"../up", false, false},
      {".session-cache", false, false},
      {".hidden", false, false},
      {"a:b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(check_agent_id(c.id).has_value(), c.target);
    auto sender = check_sender_id(c.id);
    EXPECT_EQ(sender.has_value(), c.sender);
    if (!sender) {
      EXPECT_EQ(sender.error().code, ErrorCode::InvalidId);
      EXPECT_TRUE(sender.error().message.starts_with("not a valid agent id: \""));
    }
  }
}

// The ids a host session makes pass the sender rule, whatever its project is called.
TEST(AgentIds, IdsMadeForHostSessionsAreValidSenders) {
  TempHome home;
  for (const char* project :
       {"web", "My Project", ".dotfiles", "a\tb\nc", "..", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(project);
    auto id = new_agent_id(home.layout(), project);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_valid_sender_id(*id)) << *id;
  }
}

// send_result and ring_result refuse a sender that is no agent id before they store anything.
TEST(AgentIds, OperationsRefuseAnInvalidSenderAndStoreNothing) {
  TempHome home;
  const fs::path bob = home.vynery() / "bob";
  make_perch(bob, test::info_json("bob"));
  const Invocation invocation{home.layout()};
  for (const std::string from : {"a\nb", "your user", ".x"}) {
    SCOPED_TRACE(from);
    auto sent = send_result(home.layout(), "bob", from, "hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, ErrorCode::InvalidId);
    EXPECT_FALSE(deliver(home.layout(), "bob", from, "hi"));
    auto rang = ring_result(invocation, "bob", from, "hi", std::chrono::milliseconds(0));
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error().code, ErrorCode::InvalidId);
  }
  EXPECT_FALSE(fs::exists(spool_path(bob))) << "no spool was made";
  ASSERT_TRUE(send_result(home.layout(), "bob", "", "no sender is allowed"));
  EXPECT_EQ(pending_in(bob), 1);
}

// A target that is no agent id: what a person or an agent asks for (send_checked, deliver,
// ring) refuses it in the one spelling, storing nothing; send_result answers it NoPerch.
TEST(AgentIds, OperationsRefuseAnInvalidTargetAndStoreNothing) {
  TempHome home;
  const Invocation invocation{home.layout()};
  make_perch(home.vynery() / "a", test::info_json("a"), true);
  for (const std::string target : {"../bob", "a/b", "a:b", ".session-cache"}) {
    SCOPED_TRACE(target);
    const std::string refusal = "not a valid agent id: \"" + target + "\"";
    auto checked = send_checked(home.layout(), target, "me", "hi");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, ErrorCode::InvalidId);
    EXPECT_EQ(checked.error().message, refusal);
    auto delivered = deliver(home.layout(), target, "me", "hi");
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().code, ErrorCode::InvalidId);
    EXPECT_EQ(delivered.error().message, refusal);
    auto rang = ring_result(invocation, target, "me", "hi", std::chrono::milliseconds(0));
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error().message, refusal);
    EXPECT_EQ(send_result(home.layout(), target, "me", "hi")->status, SendStatus::NoPerch);
  }
  EXPECT_FALSE(fs::exists(spool_path(home.vynery() / "a"))) << "no spool was made";
  EXPECT_FALSE(fs::exists(home.vynery() / "me")) << "no sender's perch was made";
}

class LinkedPerch : public testing::Test {
 protected:
  void SetUp() override {
    make_perch(alice_, test::info_json("alice"));
    ASSERT_TRUE(enqueue_at(alice_, "carol", "for alice only"));
    if (!link_directory(alice_, home_.vynery() / "bob") ||
        !link_directory(outside_.path(), home_.vynery() / "dave")) {
      GTEST_SKIP() << "cannot create directory links here";
    }
    make_perch(home_.vynery() / "erin", test::info_json("erin"));
    ASSERT_TRUE(link_directory(outside_.path(), home_.vynery() / "erin" / "nested"));
  }

  TempHome home_;
  test::TempDir outside_;
  const fs::path alice_ = home_.vynery() / "alice";
};

// A perch that is a link, or that lies in a `nested` folder that is one, is refused by what
// reads or writes its stores: nothing is stored outside the home or in the perch linked to.
TEST_F(LinkedPerch, IsRefusedByEveryOperationOnItsStores) {
  const Home home = home_.layout();
  for (const char* target : {"bob", "dave", "erin-w1"}) {
    SCOPED_TRACE(target);
    auto sent = send_result(home, target, "carol", "hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "the perch of " + std::string(target) +
                                        " is a link, not a directory in the home: not followed");
  }
  auto read = recv_messages(home, "bob", {}, [](const Message&) { return true; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ErrorCode::Io);
  EXPECT_FALSE(Listener::start(Invocation{home}, "bob"));
  EXPECT_FALSE(ring_result(Invocation{home}, "alice", "bob", "hi", std::chrono::milliseconds(0)));

  EXPECT_EQ(pending_in(alice_), 1);
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  EXPECT_FALSE(fs::exists(alice_ / "listener.lock"));
}

TEST_F(LinkedPerch, ListAndDoctorNameItAndDoNotFollowIt) {
  test::ScopedEnv env("DWY_HOME", home_.home().string());
  auto listed = test::vyn_cli({"list", "--json"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out.find("\"bob\""), std::string::npos) << listed.out;
  for (const char* link : {"bob", "dave", "erin/nested"}) {
    EXPECT_NE(listed.err.find("vyn: the perch " + std::string(link) +
                              " is a link, not a directory in the home: not followed"),
              std::string::npos)
        << listed.err;
  }

  auto doctor = test::vyn_cli({"doctor", "--problems"});
  EXPECT_EQ(doctor.code, 1);
  for (const char* link : {"perch:bob ", "perch:dave ", "perch:erin/nested "}) {
    auto lines = test::lines_of(doctor.out);
    auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("FAIL  " + std::string(link));
    });
    ASSERT_NE(row, lines.end()) << link << "\n" << doctor.out;
    EXPECT_TRUE(
        row->ends_with("a link, not a directory in the home: not followed (remove the link)"));
  }
  EXPECT_EQ(pending_in(alice_), 1);
  EXPECT_TRUE(fs::is_empty(outside_.path()));
}

// What an agent can be told of a sender: here and listening, here, or not here at all.
TEST(SenderPresence, EachSenderIsLookedUpAsItsPerchStands) {
  TempHome home;
  const std::string me = std::to_string(platform::current_pid());
  make_perch(home.vynery() / "web-6719", test::info_json("web-6719", "listener", me), true);
  make_perch(home.vynery() / "ann", test::info_json("ann", "listener", me));
  auto seen =
      sender_presences(home.layout(), {Message{1, "web-6719", "a", 0}, Message{2, "ann", "b", 0},
                                       Message{3, "mallory", "c", 0}, Message{4, "", "d", 0},
                                       Message{5, "../x", "e", 0}, Message{6, "ann", "f", 0}});
  const std::map<std::string, SenderPresence, std::less<>> expected{
      {"web-6719", SenderPresence::Online},
      {"ann", SenderPresence::Offline},
      {"mallory", SenderPresence::Unknown},
      {"../x", SenderPresence::Unknown},
  };
  EXPECT_EQ(seen, expected);
}

#ifdef VYN_CLI

// The tool relies on the library: --from and VYN are checked as targets are, exit 2, one
// message, nothing stored.
TEST(AgentIdsCli, SendRefusesASenderThatIsNoAgentId) {
  TempHome home(test::SetDwyHome{});
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path bob = home.vynery() / "bob";
  make_perch(bob, test::info_json("bob"));
  struct Case {
    std::string from, shown;
  };
  const std::vector<Case> cases{
      {"a\nb", "a\\nb"},  {"your user", "your user"}, {"x\x1by", "x\\x1by"},
      {"../up", "../up"}, {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string error = "vyn: not a valid agent id: \"" + c.shown + "\"\n";
    auto flag = test::vyn_cli({"send", "bob", "hi", "--from", c.from});
    EXPECT_EQ(flag.code, 2);
    EXPECT_EQ(flag.out, "");
    EXPECT_EQ(flag.err, error);
    if (!platform::is_windows() || c.from.find('\n') == std::string::npos) {
      auto env = test::vyn_cli_fed({"send", "bob", "hi"}, "", {{"VYN", c.from}});
      EXPECT_EQ(env.code, 2);
      EXPECT_EQ(env.err, error);
    }
  }
  EXPECT_FALSE(fs::exists(spool_path(bob))) << "nothing was stored";
  auto nameless = test::vyn_cli({"send", "bob", "hi", "--from", ""});
  EXPECT_EQ(nameless.code, 0) << nameless.err;
  EXPECT_EQ(pending_in(bob), 1);
}

// A target holding what no Windows file name holds is no id (a home moves between systems):
// `*` is refused as such, not answered with "no perch for *".
TEST(AgentIdsCli, TargetsWithCharactersNoFileNameHoldsAreRefused) {
  TempHome home(test::SetDwyHome{});
  for (const char* target : {"*", "a?b", "a|b", "<bob>", "say\"hi"}) {
    SCOPED_TRACE(target);
    auto result = test::vyn_cli({"send", target, "hi"});
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vyn: not a valid agent id: \"" + std::string(target) + "\"\n");
  }
}

// An id starting with '.' names no perch: the session cache stays a file.
TEST(AgentIdsCli, DotIdsAreRefusedEverywhere) {
  TempHome home(test::SetDwyHome{});
  test::write_file(home.vynery() / ".session-cache", "s-1\tweb-6719\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"listen", ".session-cache", "--timeout", "0"},
        {"recv", ".session-cache"},
        {"send", ".session-cache", "hi"},
        {"ring", "bob", "hi", "--from", ".session-cache", "--timeout", "0"}}) {
    SCOPED_TRACE(args.front());
    auto result = test::vyn_cli(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, "vyn: not a valid agent id: \".session-cache\"\n");
  }
  EXPECT_TRUE(fs::is_regular_file(home.vynery() / ".session-cache"));
}

#endif

}  // namespace
}  // namespace vyn
