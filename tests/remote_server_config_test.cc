// `vyn remote server-config`'s users and passwords: what it refuses, and that each password
// stays in its file and reaches the configuration only as a hash that matches it. What the
// server makes of the configuration is tested against a real nats-server
// (remote_permissions_test.cc).
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/password_hash.h"
#include "support/home.h"
#include "vyn/remote_server_config.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// Each bad string breaks one rule: no colon, an empty half, a space, a machine that starts with a
// dot, a second colon, or a dot in the user. Dots are judged by side: "build.box-2" passes as a
// machine, while "a.b" fails as a user.
TEST(ServerConfig, UsersAreUserColonMachineWithPlainNames) {
  auto good = parse_engine_user("alice:build.box-2");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->user, "alice");
  EXPECT_EQ(good->machine, "build.box-2");
  for (const char* bad : {"alice", ":laptop", "alice:", "al ice:laptop", "alice:.laptop",
                          "alice:lap:top", "a.b:laptop", "alice:lap top"}) {
    auto parsed = parse_engine_user(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().code, ErrorCode::Usage) << bad;
  }
}

TEST(ServerConfig, RefusesAUserOrAMachineNamedTwiceAndAnEmptyList) {
  test::TempDir dir;
  // The empty list, then alice on two machines, then laptop with two users: users and machines
  // pair off one to one.
  const std::vector<std::vector<EngineUser>> refused{
      {}, {{"alice", "laptop"}, {"alice", "buildbox"}}, {{"alice", "laptop"}, {"bob", "laptop"}}};
  for (const auto& users : refused) {
    auto config = server_config(users, dir.path() / "passwords", std::nullopt);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().code, ErrorCode::Usage);
  }
  // alice comes first in both non-empty lists, so her file would betray a password written before
  // the duplicates were checked.
  EXPECT_FALSE(fs::exists(dir.path() / "passwords" / "alice.password"));
}

TEST(ServerConfig, KeepsEachPasswordInItsFileAndOnlyItsHashInTheConfiguration) {
  if (!platform::bcrypt_hash("probe")) GTEST_SKIP() << "this system makes no bcrypt hashes";
  test::TempDir dir;
  const fs::path passwords = dir.path() / "passwords";
  // alice brings a password and bob has none, so one call shows both paths. The final newline is
  // no part of the password: the hash is matched without it.
  test::write_file(passwords / "alice.password", "alice's own words\n");
  auto config = server_config({{"alice", "laptop"}, {"bob", "buildbox"}}, passwords,
                              dir.path() / "js \"store\"");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->made, std::vector<fs::path>{passwords / "bob.password"});
  auto bob = platform::read_regular_file(passwords / "bob.password", 4096);
  ASSERT_TRUE(bob);
  EXPECT_TRUE(std::regex_match(*bob, std::regex("[0-9a-f]{48}\n")));
  EXPECT_FALSE(platform::entry_status(passwords / "bob.password").shared);

  std::smatch hashes;
  std::vector<std::string> found;
  // Each search resumes where the last match ended, so the hashes keep the order of the users:
  // found[0] is alice's, found[1] bob's.
  for (auto at = config->text.cbegin();
       std::regex_search(at, config->text.cend(), hashes, std::regex(R"re(password: "([^"]+)")re"));
       at = hashes.suffix().first) {
    found.push_back(hashes[1]);
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(platform::bcrypt_matches("alice's own words", found[0]));
  EXPECT_TRUE(platform::bcrypt_matches(bob->substr(0, 48), found[1]));
  EXPECT_FALSE(platform::bcrypt_matches("alice's own words", found[1]));
  EXPECT_EQ(config->text.find("alice's own words"), std::string::npos);
  EXPECT_EQ(config->text.find(bob->substr(0, 48)), std::string::npos);
  // The temporary directory's path lies between these two pieces and differs on each run, so they
  // are looked for separately.
  EXPECT_NE(config->text.find(R"(store_dir: ")"), std::string::npos);
  EXPECT_NE(config->text.find(R"(js \"store\")"), std::string::npos) << config->text;

  // Again: the same passwords, none made.
  auto again = server_config({{"alice", "laptop"}, {"bob", "buildbox"}}, passwords, std::nullopt);
  ASSERT_TRUE(again);
  // bob.password exists by now, and `made` names only files this call created.
  EXPECT_TRUE(again->made.empty());
}

}  // namespace
}  // namespace vyn
