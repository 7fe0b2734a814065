#include <gtest/gtest.h>

#include <QString>

#include "repeated_sessions.hpp"

namespace lumaris::program::testing {
namespace {

// Five sessions in a row on each path, a start-up left before its picture, and the fallback.
TEST_F(RepeatedSessionsTest, EverySessionOfOneViewerProcessShowsTheHost) {
    ASSERT_NO_FATAL_FAILURE(signInBoth());
    if (IsSkipped()) return;

    ASSERT_NO_FATAL_FAILURE(chooseMode(QStringLiteral("webrtc")));
    ASSERT_NO_FATAL_FAILURE(sessionsInARow(5));

    ASSERT_NO_FATAL_FAILURE(chooseMode(QStringLiteral("auto")));
    ASSERT_NO_FATAL_FAILURE(sessionsInARow(5));
    ASSERT_NO_FATAL_FAILURE(leaveAStartUpBeforeItsPictureAndConnectAgain());
    ASSERT_NO_FATAL_FAILURE(fallBackToWebRtcWhenGameStreamShowsNothing());

    ASSERT_NO_FATAL_FAILURE(stopViewerAndCheckItsPaths(6));
}

}  // namespace
}  // namespace lumaris::program::testing
