/*
 * Runs the supervisor of WebRTC tear-downs with operations that the test completes or fails by
 * hand and a fake clock, so both time limits are checked to the millisecond. A single close is
 * abandoned after two seconds and its connection released anyway. A group past ten seconds lets
 * its caller go on but blocks new capture until the work really ends. Callbacks count stalls and
 * releases, and a Qt message handler collects the log lines.
 */
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QStringList>

#include <memory>

#include "fake_clock.hpp"
#include "host/host_webrtc_cleanups.hpp"
#include "pending_operation.hpp"
#include "task_probe.hpp"

// Tear-downs of WebRTC viewers that finish, fail or hang, against a clock the test drives.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::PendingOperation;
using testing::TaskProbe;

// Global because a Qt message handler is a plain function that cannot carry a pointer to the
// fixture.
QStringList gCleanupLines;

void recordCleanupLines(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg) gCleanupLines << message;
}

class HostWebRtcCleanupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        gCleanupLines.clear();
        previous_ = qInstallMessageHandler(recordCleanupLines);
    }
    // Puts the earlier handler back, so that later tests do not log into this list.
    void TearDown() override { qInstallMessageHandler(previous_); }

    QCoro::Task<> closeConnection(std::shared_ptr<void> connection, PendingOperation& close) {
        return cleanups.closeAndDispose(std::move(connection), QStringLiteral("WebRTC"), close.operation(),
                                        [this] { ++releases; });
    }

    FakeClock clock;
    int stalls = 0;
    int stallEnds = 0;
    int releases = 0;
    // Declared after the clock and the counters: members are built in order and destroyed in
    // reverse, so what it refers to outlives it.
    HostWebRtcCleanups cleanups{clock, {.stalled = [this] { ++stalls; }, .stallEnded = [this] { ++stallEnds; }}};

private:
    QtMessageHandler previous_ = nullptr;
};

TEST_F(HostWebRtcCleanupsTest, AHangingCloseIsGivenUpAfterTwoSecondsAndTheConnectionReleased) {
    PendingOperation close;
    const auto connection = std::make_shared<int>(1);
    TaskProbe<> first(closeConnection(connection, close));
    // The same connection again, so this call joins the close under way: one start and one release
    // serve both tasks.
    TaskProbe<> joined(closeConnection(connection, close));

    clock.advance(1999ms);
    EXPECT_FALSE(first.settled());
    clock.advance(1ms);

    EXPECT_TRUE(first.succeeded());
    EXPECT_TRUE(joined.succeeded());
    EXPECT_EQ(close.starts(), 1);
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(
        gCleanupLines.contains(QStringLiteral("WebRTC peer connection close exceeded 2000ms; forcing dispose")));
    // The close ends after it was given up, so the abandoned operation is not left pending.
    close.complete();
}

TEST_F(HostWebRtcCleanupsTest, AFailedCloseIsLoggedAndTheConnectionStillReleased) {
    PendingOperation close;
    TaskProbe<> probe(closeConnection(std::make_shared<int>(2), close));
    close.fail(QStringLiteral("pipeline gone"));

    EXPECT_TRUE(probe.succeeded());
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(gCleanupLines.contains(QStringLiteral("Failed to close WebRTC peer connection: pipeline gone")));
    // A close that settles early must also cancel its two-second timer.
    EXPECT_EQ(clock.pendingTimers(), 0U);
}

TEST_F(HostWebRtcCleanupsTest, AGroupPastTenSecondsStallsCaptureUntilItEnds) {
    PendingOperation group;
    TaskProbe<> supervised(cleanups.superviseGroup(group.operation()()));
    // Follows the real end of the work, whereas supervised settles as soon as the limit passes.
    TaskProbe<> detached(cleanups.detached());

    clock.advance(9999ms);
    EXPECT_FALSE(cleanups.stalled());
    clock.advance(1ms);

    EXPECT_TRUE(supervised.succeeded());
    EXPECT_TRUE(cleanups.stalled());
    EXPECT_TRUE(cleanups.blocksCapture());
    EXPECT_EQ(stalls, 1);
    EXPECT_TRUE(gCleanupLines.contains(QStringLiteral(
        "WebRTC native cleanup exceeded 10000ms; blocking new capture until the detached cleanup actually completes")));
    EXPECT_FALSE(detached.settled());

    clock.advance(2s);
    group.complete();
    EXPECT_FALSE(cleanups.stalled());
    EXPECT_EQ(stallEnds, 1);
    EXPECT_TRUE(gCleanupLines.contains(QStringLiteral("Previously stalled WebRTC cleanup finally completed")));
    EXPECT_TRUE(detached.succeeded());
}

TEST_F(HostWebRtcCleanupsTest, AGroupInTimeNeitherStallsNorLeavesATimer) {
    PendingOperation group;
    TaskProbe<> supervised(cleanups.superviseGroup(group.operation()()));
    clock.advance(5s);
    group.complete();
    // 5 + 10 = 15 s, past the ten-second limit, so a timer left running would show up as a stall.
    clock.advance(10s);

    EXPECT_TRUE(supervised.succeeded());
    EXPECT_FALSE(cleanups.stalled());
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(stallEnds, 0);
}

}  // namespace
}  // namespace lumaris::app
