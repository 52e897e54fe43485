// Ids that differ only in case: the rule, the commands that would make such a perch, and a
// send to such an id.
#include "common/id_case.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/outcomes.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using test::info_json;
using test::make_perch;
using test::TempHome;

// Ids are UTF-8 and go through path_from_utf8, since a plain narrow string would be read in the
// local code page on Windows and spoil names such as "Ärger".
void make_perches(const TempHome& home, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    make_perch(home.vynery() / platform::path_from_utf8(id), info_json(id));
  }
}

// Directory order is unspecified, hence a set. Plain files are skipped, and the lossy conversion
// still yields a name for one that is not valid text.
std::set<std::string> perch_names(const TempHome& home) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.vynery())) {
    if (entry.is_directory()) names.insert(platform::path_text_lossy(entry.path().filename()));
  }
  return names;
}

TEST(CaseTwin, IsTheExistingPerchEqualButForCase) {
  TempHome home;
  make_perches(home, {"alice", "Ärger", "carol-Ω"});
  struct Case {
    const char* id;
    std::optional<std::string> twin;
  };
  // An exact match is no twin, so "alice" gives none. Case is compared beyond ASCII ("ä" with "Ä",
  // "ω" with "Ω"), a longer name such as "alice2" does not match, and "a/b" gives none instead of
  // an error.
  const Case cases[] = {
      {"Alice", "alice"},     {"ALICE", "alice"},     {"alice", std::nullopt},
      {"ärger", "Ärger"},     {"CAROL-ω", "carol-Ω"}, {"alice2", std::nullopt},
      {"dave", std::nullopt}, {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(case_twin(home.layout(), c.id), c.twin) << c.id;
  }
  auto refused = refuse_case_twin(home.layout(), "Alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot make a perch for Alice: the perch alice differs from it only in case");
  EXPECT_TRUE(refuse_case_twin(home.layout(), "bob"));
  // The temporary home lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(case_twin(TempHome().layout(), "Alice"), std::nullopt) << "no mailbox root";
}

// Where names ignore case, "Alice" would open alice's perch: the send reaches no one and
// names the perch it did not reach, in the text only. Elsewhere it names the perch likely
// meant, the same way.
TEST(CaseTwin, SendToAnIdThatDiffersOnlyInCaseReachesNoOne) {
  TempHome home;
  // Alice is made ready, so the missing recipient below is due to the spelling of the id and not
  // to a perch that is offline.
  make_perch(home.vynery() / "alice", info_json("alice"), true);

  auto sent = send_result(home.layout(), "Alice", "bob", "hello");

  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, SendStatus::NoPerch);
  EXPECT_EQ(sent->case_twin, std::optional<std::string>("alice"));
  EXPECT_EQ(serialize(*sent), R"({"target":"Alice","status":"no_perch","queued":false})");
  // Nothing may be queued under the other spelling, even where the file system would open the same
  // directory for both.
  EXPECT_FALSE(fs::exists(home.vynery() / "alice" / "spool.db"));
}

#ifdef VYN_CLI

TEST(CaseTwin, TheToolRefusesToMakeACaseTwinAndNamesItOnSend) {
  TempHome home(test::set_dwy_home);
  // A VYN inherited from the shell running the tests could change which agent the commands act
  // for, so it is unset.
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  make_perches(home, {"alice", "bob"});
  // Both commands would create a perch: listen for its own id, ring for the sender named by
  // --from. The short timeout ends them soon if they are not refused.
  const std::vector<std::vector<std::string>> makers = {
      {"listen", "Alice", "--once", "--timeout", "1"},
      {"ring", "bob", "hello", "--from", "Alice", "--timeout", "1"},
  };
  for (const auto& args : makers) {
    auto result = test::vyn_cli(args);
    EXPECT_EQ(result.code, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err,
              "vyn: cannot make a perch for Alice: the perch alice differs from it only in case\n")
        << args[0];
  }
  // The refusal comes before any effect: no directory was added, and bob's spool was not created
  // for the ring.
  EXPECT_EQ(perch_names(home), (std::set<std::string>{"alice", "bob"}));
  EXPECT_FALSE(fs::exists(home.vynery() / "bob" / "spool.db"));

  // Sending creates no perch for its target, so this is an ordinary failed delivery: exit code 1
  // and a hint on standard output, against code 2 and standard error above.
  auto sent = test::vyn_cli({"send", "Alice", "hello"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "no perch for Alice (did you mean alice?)\n");
}

#endif

}  // namespace
}  // namespace vyn
