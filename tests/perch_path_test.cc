#include "common/perch_path.h"

#include <gtest/gtest.h>

#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

TEST(PerchKinds, InferredFromTheShapeOfTheId) {
  struct Case {
    const char* id;
    PerchKind kind;
    std::optional<std::string> parent;
  };
  // The last suffix decides: "a-w2-vethra" is a Vethra whose parent is "a-w2", while "a-vethra-w2"
  // is a Worker under "a-vethra". A suffix needs text before it, and -w needs digits up to the
  // end, so "-vethra", "alpha-w" and "alpha-w3x" stay Self_. Inference does not validate: "..-w1"
  // yields the parent "..", which resolve_perch has to refuse.
  const Case cases[] = {
      {"agent1", PerchKind::Self_, std::nullopt},
      {"x-vethra2", PerchKind::Self_, std::nullopt},
      {"-vethra", PerchKind::Self_, std::nullopt},
      {"-spine", PerchKind::Self_, std::nullopt},
      {"-touch", PerchKind::Self_, std::nullopt},
      {"alpha-w", PerchKind::Self_, std::nullopt},
      {"alpha-w3x", PerchKind::Self_, std::nullopt},
      {"alpha-vethra", PerchKind::Vethra, "alpha"},
      {"alpha-w3", PerchKind::Worker, "alpha"},
      {"a-vethra-w2", PerchKind::Worker, "a-vethra"},
      {"a-w2-vethra", PerchKind::Vethra, "a-w2"},
      {"alpha-spine", PerchKind::Spine, std::nullopt},
      {"alpha-touch", PerchKind::Touch, std::nullopt},
      {"..-w1", PerchKind::Worker, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(infer_kind(c.id), c.kind);
    EXPECT_EQ(infer_parent(c.id, c.kind), c.parent);
  }
}

TEST(PerchKinds, ParentNeedsTheShapeOfTheGivenKind) {
  EXPECT_EQ(infer_parent("alpha", PerchKind::Vethra), std::nullopt);
  EXPECT_EQ(infer_parent("alpha-w", PerchKind::Worker), std::nullopt);
  EXPECT_EQ(infer_parent("-w1", PerchKind::Worker), std::nullopt);
  // The kind passed in governs, not the one the id suggests: "alpha-vethra" has a parent as a
  // Vethra but none when asked about as a Spine.
  EXPECT_EQ(infer_parent("alpha-vethra", PerchKind::Spine), std::nullopt);
  EXPECT_TRUE(is_nested(PerchKind::Vethra));
  EXPECT_TRUE(is_nested(PerchKind::Worker));
  EXPECT_FALSE(is_nested(PerchKind::Self_));
  EXPECT_FALSE(is_nested(PerchKind::Spine));
  EXPECT_FALSE(is_nested(PerchKind::Touch));
  EXPECT_STREQ(kind_display(PerchKind::Self_), "Self_");
  EXPECT_STREQ(kind_display(PerchKind::Worker), "Worker");
}

TEST(PerchDirs, ResolveFlatOrNestedWithoutTouchingThePerch) {
  test::TempHome home;
  const Home layout = home.layout();
  fs::remove_all(home.home());
  struct Case {
    const char* id;
    std::optional<std::string_view> parent;
    std::optional<fs::path> dir;  // relative to the mailbox root
    PerchKind kind;
  };
  const Case cases[] = {
      {"agent1", std::nullopt, fs::path("agent1"), PerchKind::Self_},
      {"x-vethra2", std::nullopt, fs::path("x-vethra2"), PerchKind::Self_},
      {"-vethra", std::nullopt, fs::path("-vethra"), PerchKind::Self_},
      {"alpha-vethra", std::nullopt, fs::path("alpha/nested/alpha-vethra"), PerchKind::Vethra},
      {"alpha-w3", std::nullopt, fs::path("alpha/nested/alpha-w3"), PerchKind::Worker},
      {"alpha-spine", std::nullopt, fs::path("alpha-spine"), PerchKind::Spine},
      {"alpha-touch", std::nullopt, fs::path("alpha-touch"), PerchKind::Touch},
      {"a-vethra-w2", std::nullopt, fs::path("a-vethra/nested/a-vethra-w2"), PerchKind::Worker},
      {"alpha-w3", "p", fs::path("p/nested/alpha-w3"), PerchKind::Worker},
      {"alpha", "p", fs::path("alpha"), PerchKind::Self_},  // a flat id ignores the parent
      {"..-w1", std::nullopt, std::nullopt, PerchKind::Worker},
      {"alpha-w3", "..", std::nullopt, PerchKind::Worker},
      {"a/b", std::nullopt, std::nullopt, PerchKind::Self_},
      {"..", std::nullopt, std::nullopt, PerchKind::Self_},
      {"x/y-w1", std::nullopt, std::nullopt, PerchKind::Worker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto perch = resolve_perch(layout, c.id, c.parent);
    if (!c.dir) {
      EXPECT_FALSE(perch);
      continue;
    }
    ASSERT_TRUE(perch);
    EXPECT_EQ(perch->id, c.id);
    EXPECT_EQ(perch->dir, home.vynery() / *c.dir);
    EXPECT_EQ(perch->kind, c.kind);
  }
  EXPECT_FALSE(fs::exists(home.home()));
}

TEST(PerchDirs, NestedPerchNeverResolvesToAnExistingFlatDirectory) {
  test::TempHome home;
  // The flat directory exists and the nested one does not, yet the nested path is expected: what
  // is on disk must not influence where an id resolves.
  fs::create_directories(home.vynery() / "alpha-w3");
  EXPECT_EQ(resolve_perch(home.layout(), "alpha-w3")->dir,
            home.vynery() / "alpha" / "nested" / "alpha-w3");
}

}  // namespace
}  // namespace vyn
