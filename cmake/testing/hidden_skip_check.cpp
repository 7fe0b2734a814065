// A CTest entry is passed, failed or skipped as a whole. When some of the cases that one process
// ran skipped and the others passed, the entry would read "Passed" and the skip would go unseen:
// this names those cases, under a mark that fails the entry (its FAIL_REGULAR_EXPRESSION), so
// that a case that can skip gets an entry of its own (SKIPPABLE_TESTS of its program).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class HiddenSkipCheck final : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (unit.skipped_test_count() == 0 || unit.successful_test_count() == 0) return;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(t);
                if (!test.should_run() || !test.result()->Skipped()) continue;
                std::printf(
                    "[ HIDDEN SKIP ] %s.%s skipped beside cases that passed: give it a CTest entry of its "
                    "own (SKIPPABLE_TESTS of its program)\n",
                    suite.name(), test.name());
            }
        }
        std::fflush(stdout);
    }
};

const bool hiddenSkipCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HiddenSkipCheck);
    return true;
}();

}  // namespace
