/*
 * Checks how MonitorPickerController learns the host's monitors and switches between them, with a
 * fake clock in place of real waiting. Requests go out through the viewer fake, which counts them,
 * and the tests play the host by emitting monitorInfoReceived themselves. The fakes and settings
 * belong to the fixture, so their counts run on from one picker to the next within a test.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "remote_control_fakes.hpp"
#include "ui/monitor_picker_controller.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

const ServiceUrlConfig kPickerUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

class MonitorPickerControllerTest : public ::testing::Test {
protected:
    // Built on request, so that a test can first set the facts and monitors the picker is to find.
    std::unique_ptr<MonitorPickerController> picker() {
        return std::make_unique<MonitorPickerController>(
            MonitorPickerController::Parts{connection_, viewer_, settings_, clock_});
    }

    testing::MemoryPreferenceStore store_;
    SettingsNotifier settings_{store_, kPickerUrls};
    testing::FakeClock clock_;
    testing::FakeConnectionControls connection_;
    testing::FakeViewerControls viewer_;
};

TEST_F(MonitorPickerControllerTest, AsksEveryTwoSecondsAtMostFiveTimesAfterTheFirstRequest) {
    auto controller = picker();
    controller->start();
    EXPECT_EQ(viewer_.monitorInfoRequests, 1);
    clock_.advance(1999ms);
    EXPECT_EQ(viewer_.monitorInfoRequests, 1);
    clock_.advance(1ms);
    EXPECT_EQ(viewer_.monitorInfoRequests, 2);
    // A minute has room for thirty polls, but the count stops at 6: the first request and five
    // repeats. No timer may stay behind.
    clock_.advance(60s);
    EXPECT_EQ(viewer_.monitorInfoRequests, 6);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(MonitorPickerControllerTest, StopsAskingOnceSeveralMonitorsAreKnown) {
    viewer_.monitors = 1;
    auto controller = picker();
    QSignalSpy changed(controller.get(), &MonitorPickerController::changed);
    controller->start();
    clock_.advance(2s);
    Q_EMIT viewer_.monitorInfoReceived(3, 2);
    EXPECT_EQ(controller->monitorCount(), 3);
    EXPECT_EQ(controller->selectedMonitor(), 2);
    clock_.advance(20s);
    // Still the requests at 0 s and 2 s: the report of three monitors ended the polling.
    EXPECT_EQ(viewer_.monitorInfoRequests, 2);
    EXPECT_GE(changed.size(), 2);

    // What the session already knew is shown at once, and then no poll is needed.
    viewer_.monitors = 2;
    viewer_.selected = 1;
    auto known = picker();
    known->start();
    EXPECT_EQ(known->monitorCount(), 2);
    EXPECT_EQ(known->selectedMonitor(), 1);
    clock_.advance(20s);
    // The third request is the one start() makes even when the monitors are known; 20 s add none
    // from either picker.
    EXPECT_EQ(viewer_.monitorInfoRequests, 3);
}

TEST_F(MonitorPickerControllerTest, ANativeGameStreamSwitchWaitsForTheReconnectToReportIt) {
    const struct {
        const char* name;
        const char* resolution;
        RemoteConnectionFacts facts;
        bool notice;
    } cases[] = {
        {"native on GameStream", "Native", {.gameStream = true}, true},
        {"native during a monitor reconnect", "Native", {.monitorReconnectInProgress = true}, true},
        {"native on WebRTC", "Native", {}, false},
        {"a preset on GameStream", "1080p", {.gameStream = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.setStreamQuality(10000, 60, QString::fromLatin1(c.resolution));
        connection_.current = c.facts;
        viewer_.monitors = 2;
        viewer_.selected = 0;
        auto controller = picker();
        controller->start();
        QSignalSpy notices(controller.get(), &MonitorPickerController::noticeRequested);
        // The fake keeps counting over the cases, so each case compares with the count before its
        // own choice.
        const int holds = connection_.fallbackHolds;
        controller->choose(1);
        EXPECT_EQ(viewer_.monitorSelections.last(), 1);
        EXPECT_EQ(connection_.fallbackHolds, holds + 1);
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1);
            EXPECT_EQ(notices[0][0].toString(),
                      QString::fromUtf8("Reconnecting to apply the selected monitor’s Native resolution…"));
            // With a notice the old monitor stays selected until the host reports the new one;
            // without it the choice shows at once.
            EXPECT_EQ(controller->selectedMonitor(), 0);
            Q_EMIT viewer_.monitorInfoReceived(2, 1);
        } else {
            EXPECT_TRUE(notices.isEmpty());
        }
        EXPECT_EQ(controller->selectedMonitor(), 1);
    }
}

}  // namespace
}  // namespace lumaris::app
