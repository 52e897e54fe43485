// Reads and writes of agent-owned files: no blocking, a size cap, no writing through links.
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/system.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using platform::read_regular_file;
using platform::write_file_no_follow;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as empty
// text, so a comparison with "keep" also fails if the file is gone.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadRegularFile, ReadsUpToTheCapAndRefusesMore) {
  test::TempDir dir;
  const auto file = dir.path() / "f";
  // The cap is inclusive: 5 bytes are read with a cap of 5 and refused with a cap of 4. A file
  // over the cap yields an error, not its first bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    test::write_file(file, text);
    EXPECT_EQ(read_regular_file(file, size), text);
    // For an empty file, size - 1 would wrap around to the largest size_t and be no cap at all.
    if (size == 0) continue;
    auto over = read_regular_file(file, size - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), std::errc::file_too_large);
  }
}

TEST(ReadRegularFile, RefusesWhatIsNotAReadableRegularFile) {
  test::TempDir dir;
  EXPECT_FALSE(read_regular_file(dir.path() / "missing", 100).has_value());
  auto directory = read_regular_file(dir.path(), 100);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

TEST(ReadRegularFile, FollowsLinksOnlyToRegularFilesAndNeverWaitsOnAFifo) {
  if (platform::is_windows()) GTEST_SKIP() << "FIFOs, /dev/zero and plain symlinks are POSIX";
  test::TempDir dir;
  test::write_file(dir.path() / "real", "text");
  fs::create_symlink(dir.path() / "real", dir.path() / "to-real");
  fs::create_symlink("/dev/zero", dir.path() / "to-zero");
  // make_fifo returns an error value, so false means success.
  ASSERT_FALSE(platform::make_fifo(dir.path() / "fifo"));

  EXPECT_EQ(read_regular_file(dir.path() / "to-real", 100), "text");
  // /dev/zero never ends and a FIFO without a writer can block on open, so both must be refused
  // for their type. A reader that waited would hang the test here.
  for (const char* name : {"to-zero", "fifo"}) {
    auto refused = read_regular_file(dir.path() / name, 100);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), std::errc::not_supported) << name;
  }
}

TEST(WriteFileNoFollow, CreatesOrReplacesARegularFile) {
  test::TempDir dir;
  const auto file = dir.path() / "marker";
  // The result is an error value too: false means the write succeeded.
  EXPECT_FALSE(write_file_no_follow(file, "longer text"));
  EXPECT_EQ(file_text(file), "longer text");
  // Shorter text after longer text proves the old content is cut off; overwriting in place would
  // leave "shortr text".
  EXPECT_FALSE(write_file_no_follow(file, "short"));
  EXPECT_EQ(file_text(file), "short");
  EXPECT_FALSE(write_file_no_follow(file, ""));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(WriteFileNoFollow, RefusesADirectoryAndAHardLinkedFile) {
  test::TempDir dir;
  EXPECT_TRUE(write_file_no_follow(dir.path(), ""));

  test::write_file(dir.path() / "outside", "keep");
  std::error_code ec;
  fs::create_hard_link(dir.path() / "outside", dir.path() / "marker", ec);
  // Some file systems have no hard links; then there is nothing to test.
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  // Both names share one file, so emptying "marker" would empty "outside" as well. The check below
  // shows that the refusal comes before any truncation.
  EXPECT_TRUE(write_file_no_follow(dir.path() / "marker", ""));
  EXPECT_EQ(file_text(dir.path() / "outside"), "keep");
}

TEST(WriteFileNoFollow, RefusesLinksAndFifosAndChangesNothing) {
  if (platform::is_windows()) GTEST_SKIP() << "FIFOs and plain symlinks are POSIX";
  test::TempDir dir;
  test::write_file(dir.path() / "outside", "keep");
  fs::create_symlink(dir.path() / "outside", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_FALSE(platform::make_fifo(dir.path() / "fifo"));

  // Writing through "dangling" would create "nowhere", and opening the FIFO for writing could
  // block while it has no reader.
  for (const char* name : {"link", "dangling", "fifo"}) {
    EXPECT_TRUE(write_file_no_follow(dir.path() / name, "new")) << name;
  }
  EXPECT_EQ(file_text(dir.path() / "outside"), "keep");
  // symlink_status looks at the name itself without following links.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / "fifo")));

  EXPECT_TRUE(platform::is_link(dir.path() / "link"));
  // is_link judges the name and not its target, so a dangling link counts as a link while a
  // missing name does not.
  EXPECT_TRUE(platform::is_link(dir.path() / "dangling"));
  EXPECT_FALSE(platform::is_link(dir.path() / "outside"));
  EXPECT_FALSE(platform::is_link(dir.path() / "missing"));
}

}  // namespace
}  // namespace vyn
