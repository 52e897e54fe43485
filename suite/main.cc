// Entry of result_variants: registers the case table with GoogleTest and runs it. The
// process arguments go to GoogleTest unchanged; the suite adds no options of its own.
#include <gtest/gtest.h>

#include <string>

#include "common/layout_error.h"
#include "suite/cases.h"

namespace {

// Runs one case body. A fatal layout failure reaching this far ends the case with its
// message.
class SuiteCase : public testing::Test {
 public:
  explicit SuiteCase(const vyn::suite::CaseDescriptor& descriptor) : descriptor_(descriptor) {}

  void TestBody() override {
    if (descriptor_.ignored) GTEST_SKIP() << descriptor_.ignore_message;
    try {
      descriptor_.body();
    } catch (const vyn::LayoutError& error) {
      vyn::suite::fail_case(error.what(), descriptor_.source_file.data(), descriptor_.start_line);
    }
  }

 private:
  const vyn::suite::CaseDescriptor& descriptor_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const vyn::suite::CaseDescriptor& descriptor : vyn::suite::case_table()) {
    std::string name(descriptor.name);
    std::string file(descriptor.source_file);
    testing::RegisterTest("result_variants", name.c_str(), nullptr, nullptr, file.c_str(),
                          descriptor.start_line,
                          [&descriptor]() -> testing::Test* { return new SuiteCase(descriptor); });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
