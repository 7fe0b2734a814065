/*
 * Checks the text for connection times and the controller that joins hosting, the viewer list and
 * a clock into one page state. The tests publish host states and advance a fake clock, then
 * compare the controller's state with what the fakes recorded. Listing runs on a two-second timer
 * from construction, while hosting waits for start().
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "remote_control_fakes.hpp"
#include "screen_fakes.hpp"
#include "task_probe.hpp"
#include "ui/host_screen_controller.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Hours are not carried into days: 90061 is 25 * 3600 + 60 + 1, so it reads "25h 1m 1s". Once a
// larger unit shows, the smaller ones stay even at zero, as 3600 gives "1h 0m 0s".
TEST(FormatConnectedDurationTest, HoursMinutesAndSecondsWithoutLeadingZeros) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "0s"},          {59, "59s"},        {60, "1m 0s"},          {65, "1m 5s"},
                 {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {86399, "23h 59m 59s"}, {90061, "25h 1m 1s"}};
    for (const auto& c : cases) EXPECT_EQ(formatConnectedDuration(c.seconds), c.text) << c.seconds;
}

class HostScreenControllerTest : public ::testing::Test {
protected:
    // The test owns the page, so it can destroy it midway and still read the fakes, which live in
    // the fixture.
    std::unique_ptr<HostScreenController> page() {
        return std::make_unique<HostScreenController>(HostScreenController::Parts{
            .hosting = &hosting_, .viewers = viewers_, .clock = clock_, .leave = [this] { ++leaves_; }});
    }

    testing::FakeClock clock_;
    testing::RecordingHosting hosting_;
    testing::ScriptedCaptureViewers viewers_;
    int leaves_ = 0;
};

TEST_F(HostScreenControllerTest, EnteringStartsLocalHostingAndStopHostStopsItAndLeaves) {
    auto controller = page();
    EXPECT_TRUE(hosting_.starts.isEmpty()) << "hosting starts after the first frame";
    controller->start();
    EXPECT_EQ(hosting_.starts, QList<HostMode>{HostMode::Local});

    controller->disconnectViewer();
    EXPECT_EQ(hosting_.disconnects, 1);
    EXPECT_EQ(leaves_, 0);

    controller->stopHost();
    EXPECT_EQ(hosting_.stops, 1);
    EXPECT_EQ(leaves_, 1);

    // Leaving any other way keeps hosting.
    controller.reset();
    EXPECT_EQ(hosting_.stops, 1);
}

TEST_F(HostScreenControllerTest, FollowsHostStateAndListsViewersEveryTwoSeconds) {
    auto controller = page();
    QSignalSpy changes(controller.get(), &HostScreenController::stateChanged);
    hosting_.publish({.status = HostStatus::Waiting, .connectionCode = QStringLiteral("123456789")});
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(controller->state().host.connectionCode, "123456789");

    viewers_.viewers = {
        {.id = QStringLiteral("v1"), .name = QStringLiteral("Tablet"), .connected = true, .connectedSecs = 65}};
    clock_.advance(1999ms);
    EXPECT_EQ(viewers_.listings, 0);
    clock_.advance(1ms);
    EXPECT_EQ(viewers_.listings, 1);
    EXPECT_EQ(controller->state().viewers, viewers_.viewers);
    // Four more seconds reach the ticks at 4 s and 6 s, which brings the count from one to three.
    clock_.advance(4s);
    EXPECT_EQ(viewers_.listings, 3);

    controller.reset();
    clock_.advance(10s);
    EXPECT_EQ(viewers_.listings, 3) << "the timer ends with the page";
}

TEST_F(HostScreenControllerTest, ASlowListingIsNotStackedAndAFailureKeepsTheList) {
    auto controller = page();
    viewers_.viewers = {{.id = QStringLiteral("v1")}};
    clock_.advance(2s);
    ASSERT_EQ(controller->state().viewers.size(), 1);

    // From here a listing stays open until releaseListing settles, so the emptied list cannot
    // reach the page yet. The six seconds below span three ticks, and none of them may start a
    // second listing.
    viewers_.holdListing = true;
    viewers_.viewers.clear();
    clock_.advance(2s);
    EXPECT_EQ(viewers_.listings, 2);
    clock_.advance(6s);
    EXPECT_EQ(viewers_.listings, 2) << "ticks while a listing runs return at once";
    EXPECT_EQ(controller->state().viewers.size(), 1);
    viewers_.releaseListing->settle(true);
    EXPECT_TRUE(controller->state().viewers.isEmpty());
    viewers_.holdListing = false;
    clock_.advance(2s);
    EXPECT_EQ(viewers_.listings, 3);
}

TEST_F(HostScreenControllerTest, KickingAViewerListsAgain) {
    auto controller = page();
    testing::TaskProbe<> kicking(controller->kick(QStringLiteral("v7")));
    ASSERT_TRUE(kicking.settled());
    EXPECT_EQ(viewers_.kicked, QStringList{"v7"});
    // The clock has not moved, so this listing comes from kick() itself and not from the timer.
    EXPECT_EQ(viewers_.listings, 1);
}

TEST_F(HostScreenControllerTest, WithoutHostModeThePageShowsIdleAndDoesNothing) {
    // With a null hosting pointer, start(), disconnectViewer() and stopHost() must all return
    // without using it, and the host state stays at its default.
    HostScreenController controller({.hosting = nullptr, .viewers = viewers_, .clock = clock_, .leave = [] {}});
    controller.start();
    controller.disconnectViewer();
    controller.stopHost();
    EXPECT_EQ(controller.state().host, HostState{});
}

}  // namespace
}  // namespace lumaris::app
