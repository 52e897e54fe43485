// `vyn chat` as a person runs it: a child process whose standard input the test types into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/db.h"
#include "common/message.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::RunningCli;
using test::vyn_cli;

// Rows of the perch's spool that match `where`; -1 when it cannot be read.
std::int64_t rows_where(const fs::path& perch, const std::string& where) {
  auto db = Connection::open(perch / "spool.db");
  if (!db) return -1;
  auto query = db->prepare("SELECT COUNT(*) FROM messages WHERE " + where);
  if (!query || query->step() != true) return -1;
  return query->column_int64(0).value_or(-1);
}

// One text of the perch's spool: the first column of the first row `sql` finds; "" for none.
std::string text_at(const fs::path& perch, const std::string& sql) {
  auto db = Connection::open(perch / "spool.db");
  if (!db) return "";
  auto query = db->prepare(sql);
  if (!query || query->step() != true) return "";
  return query->column_text(0).value_or("");
}

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    // api has listened once and is gone: its messages wait in its spool.
    vyn_cli({"listen", "api", "--once", "--timeout", "0"});
    ASSERT_TRUE(fs::exists(home_.vynery() / "api" / "info.json"));
  }
  fs::path perch(const char* id) const { return home_.vynery() / id; }

  test::TempHome home_{test::set_dwy_home};
};

TEST_F(Chat, ShowsWhatThePeerWritesOnceAndSendsWhatIsTyped) {
  RunningCli chat({"chat", "api", "--from", "me"}, RunningCli::OpenInput{});
  ASSERT_TRUE(chat.write_input("the build is red\n\n"));
  ASSERT_TRUE(eventually([&] { return rows_where(perch("api"), "from_id = 'me'") == 1; }));
  // The person's perch was made for the answers.
  EXPECT_TRUE(fs::exists(perch("me") / "info.json"));
  EXPECT_EQ(vyn_cli({"send", "me", "looking", "--from", "api"}).code, 0);
  EXPECT_EQ(vyn_cli({"send", "me", "not from api", "--from", "web"}).code, 0);
  EXPECT_EQ(vyn_cli({"send", "me", "fixed\n\x1b[31mred", "--from", "api"}).code, 0);
  ASSERT_TRUE(eventually(
      [&] { return rows_where(perch("me"), "from_id = 'api' AND delivered = 0") == 0; }));
  // A line typed now answers the message last shown, in its thread.
  ASSERT_TRUE(chat.write_input("thanks\n"));
  ASSERT_TRUE(eventually([&] { return rows_where(perch("api"), "from_id = 'me'") == 2; }));
  const std::string answered =
      text_at(perch("me"), "SELECT key FROM message_links WHERE message_id = 3");
  ASSERT_EQ(answered.size(), MESSAGE_KEY_DIGITS);
  EXPECT_EQ(text_at(perch("api"),
                    "SELECT l.reply_to || ' ' || l.thread FROM messages m JOIN message_links l ON "
                    "l.message_id = m.id WHERE m.body = 'thanks'"),
            answered + " " + thread_of_key(answered));
  chat.close_input();
  auto ended = chat.wait();
  EXPECT_EQ(ended.code, 0) << ended.err;

  const auto lines = test::lines_of(ended.out);
  ASSERT_EQ(lines.size(), 7u) << ended.out;
  EXPECT_EQ(lines[0], "queued for api (not listening; it picks the message up later)");
  EXPECT_TRUE(lines[1].ends_with("  #1 api: looking")) << lines[1];
  EXPECT_EQ(lines[2],
            "  (thread " +
                text_at(perch("me"), "SELECT thread FROM message_links WHERE message_id = 1") +
                ")");
  EXPECT_TRUE(lines[3].ends_with("  #3 api: fixed")) << lines[3];
  EXPECT_EQ(lines[4], "    \\x1b[31mred");
  EXPECT_EQ(lines[5], "  (thread " + thread_of_key(answered) + ")");
  EXPECT_EQ(lines[6], "queued for api (not listening; it picks the message up later)");
  // What another agent wrote stays for the person's other readers.
  auto rest = vyn_cli({"recv", "me"});
  EXPECT_EQ(rest.code, 0);
  EXPECT_NE(rest.out.find("web: not from api"), std::string::npos);
  EXPECT_EQ(rest.out.find("api:"), std::string::npos) << rest.out;
}

TEST_F(Chat, RefusesWhileAListenerShowsThePersonsMessages) {
  RunningCli listener({"listen", "me"});
  ASSERT_TRUE(eventually([&] { return fs::exists(perch("me") / "ready"); }));
  auto refused = vyn_cli({"chat", "api", "--from", "me"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("vyn: me's messages are shown by its listener (pid " +
                             std::to_string(listener.pid()) + ")"),
            std::string::npos)
      << refused.err;
}

TEST_F(Chat, EndsCleanlyWhenAskedToAndRefusesWithoutAnIdOfItsOwn) {
  auto nameless = vyn_cli({"chat", "api"});
  EXPECT_EQ(nameless.code, 2);
  EXPECT_EQ(nameless.err, "vyn: chat needs your own id: give --from ME or set VYN\n");
  EXPECT_EQ(vyn_cli({"chat", "me", "--from", "me"}).code, 2);

  if (platform::is_windows()) GTEST_SKIP() << "no request to end a console program from here";
  RunningCli chat({"chat", "api", "--from", "me"}, RunningCli::OpenInput{});
  // Once what is typed arrives, the chat is in its loop.
  ASSERT_TRUE(chat.write_input("are you there?\n"));
  ASSERT_TRUE(eventually([&] { return rows_where(perch("api"), "from_id = 'me'") == 1; }));
  platform::end_processes({chat.pid()}, std::chrono::seconds(10));
  EXPECT_EQ(chat.wait().code, 0);
}

}  // namespace
}  // namespace vyn
