#include <gtest/gtest.h>

#include <QString>

#include "repeated_sessions.hpp"

namespace lumaris::program::testing {
namespace {

// The repeated sessions in short, for every run: two sessions in a row on each path, then a
// GameStream path that shows nothing and falls back, all in one viewer process.
using RepeatedSessionsInShortTest = RepeatedSessionsTest;

TEST_F(RepeatedSessionsInShortTest, TwoSessionsOnEachPathAndAFallbackShowTheHost) {
    ASSERT_NO_FATAL_FAILURE(signInBoth());
    if (IsSkipped()) return;

    ASSERT_NO_FATAL_FAILURE(chooseMode(QStringLiteral("webrtc")));
    ASSERT_NO_FATAL_FAILURE(sessionsInARow(2));

    ASSERT_NO_FATAL_FAILURE(chooseMode(QStringLiteral("auto")));
    ASSERT_NO_FATAL_FAILURE(sessionsInARow(2));
    ASSERT_NO_FATAL_FAILURE(fallBackToWebRtcWhenGameStreamShowsNothing());

    ASSERT_NO_FATAL_FAILURE(stopViewerAndCheckItsPaths(2));
}

}  // namespace
}  // namespace lumaris::program::testing
