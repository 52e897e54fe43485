// The counts in the texts the agents see, said in words: one message, or many.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_text.h"

namespace vyn {
namespace {

// The wording changes with the count alone: 1 takes the singular and "read it", while 0 and 2 both
// take the plural and "read them".
TEST(AgentText, CountsAreSaidInWords) {
  struct Case {
    std::int64_t count;
    std::string noun;
    std::string said;
    std::string note;
  };
  // The third row's noun is already a phrase, so count_of has to put the "s" at its end: 2 and
  // "more message" give "2 more messages".
  for (const Case& c : std::vector<Case>{
           {0, "message", "0 messages", "(0 more messages are pending: read them)\n"},
           {1, "message", "1 message", "(1 more message is pending: read it)\n"},
           {2, "more message", "2 more messages", "(2 more messages are pending: read them)\n"},
           {500, "message", "500 messages", "(500 more messages are pending: read them)\n"},
       }) {
    EXPECT_EQ(cli::count_of(c.count, c.noun), c.said);
    // The noun plays no part here; the note supplies its own "more message".
    EXPECT_EQ(cli::agent_pending_note(c.count, "read"), c.note);
  }
  EXPECT_TRUE(cli::agent_messages_heading(1).starts_with("[vyn] 1 message from other agents. "));
  EXPECT_TRUE(cli::agent_messages_heading(3).starts_with("[vyn] 3 messages from other agents. "));
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
