// main() of the test executables: gtest's own, plus one line at the end of a run whose tests were all skipped, so
// that ctest reports a whole suite that skipped as skipped (cmake/gtest_suites.cmake).
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class AllSkippedLine : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& run) override {
    if (run.Passed() && run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
      std::printf("%s\n", DC_ALL_SKIPPED_LINE);
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new AllSkippedLine);
  return RUN_ALL_TESTS();
}
