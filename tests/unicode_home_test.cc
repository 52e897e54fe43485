// A suite home and perch ids whose names are not ASCII: the environment, the file system and
// SQLite must all carry them as the same Unicode text (on Windows: UTF-16 paths and
// environment, UTF-8 everywhere above the platform layer).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/vynery.h"
#include "platform/paths.h"
#include "support/home.h"
#include "vyn/list.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using test::ScopedEnv;
using test::TempDir;

TEST(UnicodeHome, HomeAndPerchNamesOutsideAsciiWorkEndToEnd) {
  TempDir dir;
  const std::string home_name = "h\u00e9-\u65e5\u672c-\u2713";
  const fs::path home = dir.path() / path_from_utf8(home_name);
  // Locating reads DWY_HOME as Unicode text (UTF-16 on Windows); the rest takes the Home.
  ScopedEnv env("DWY_HOME", platform::path_text(home));
  const Home layout = Home::locate();
  ASSERT_EQ(layout.root, home);

  EXPECT_EQ(ensure_vynery(layout), home / "vynery");
  ASSERT_TRUE(fs::is_directory(home / "vynery"));
  EXPECT_EQ(platform::path_text(fs::directory_iterator(dir.path())->path().filename()), home_name)
      << "the home must be created under its Unicode name";

  const std::string id = "agent-\u00fc\u00df-\U0001F426";
  test::make_perch(home / "vynery" / path_from_utf8(id), test::info_json(id));
  auto sent = send_result(layout, id, "sender-\u00e9", "gr\u00fc\u00df dich");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, SendStatus::Queued);
  EXPECT_TRUE(fs::exists(home / "vynery" / path_from_utf8(id) / "spool.db"));

  auto listed = list_result(layout, false, false, true);
  ASSERT_EQ(listed.offline.size(), 1u);
  EXPECT_EQ(listed.offline[0].id, id);
  EXPECT_EQ(listed.offline[0].pending, 1u);
}

}  // namespace
}  // namespace vyn
