#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "fake_clock.hpp"
#include "gamestream_host_plugin.hpp"
#include "host/gamestream_host_controller.hpp"
#include "recording_host_library.hpp"

// App's GameStream host controller driving the real native host through the program's host
// channel, bridge and queue, as host mode does.
namespace lumaris::program {
namespace {

using app::CaptureResponse;

// The host captures and injects on the synthetic display, never on a real session.
[[maybe_unused]] const bool kSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

// Real wall-clock time, since the host dates its grants by it, but time limits that never run
// out: how long a busy machine takes to answer is no part of these tests.
class WallTimeWithoutLimits final : public app::Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<app::ClockTimer> startTimer(std::chrono::milliseconds delay,
                                                std::function<void()> callback) override {
        return limits_.startTimer(delay, std::move(callback));
    }

private:
    app::testing::FakeClock limits_;
};

CaptureResponse run(QCoro::Task<CaptureResponse> task) {
    auto result = app::testing::waitWithin(std::move(task), std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value()) << "no answer";
    return result.value_or(CaptureResponse::failure(QStringLiteral("(no answer)")));
}

std::string errorOf(const CaptureResponse& response) {
    return response.error.value_or(QString()).toStdString();
}

TEST(GameStreamHostControllerWithNativeHost, ProbeStartSnapshotAuthorizeRevokeStop) {
    testing::hostLibraryRecording().reset();
    WallTimeWithoutLimits clock;
    engine::EngineMessenger messenger;
    MacOSGameStreamHostNativeBridge bridge(testing::recordingHostLibraryLoader());
    HostCommandQueue queue;
    const MacOSGameStreamHostPlugin plugin(messenger.hostSide(), {queue, bridge});
    const auto controller = app::gameStreamHostControllerForOperatingSystem(messenger.appSide(), clock);
    // With the first block's NVHTTP port taken (unless something else holds it already), the host
    // binds another block.
    QTcpServer firstBlock;
    const bool holdingFirstBlock = firstBlock.listen(QHostAddress::Any, 47989);

    const auto started = run(controller->start(QStringLiteral("Test Mac")));
    ASSERT_TRUE(started.success) << errorOf(started);
    EXPECT_EQ(started.port, 47989);
    ASSERT_TRUE(started.addresses && !started.addresses->isEmpty());
    // The listener's own port, whichever block it bound, is the one in its first address.
    const QString listener = started.addresses->first();
    const qsizetype colon = listener.lastIndexOf(u':');
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(listener.left(colon)), listener.mid(colon + 1).toUShort());
    EXPECT_TRUE(socket.waitForConnected(10000)) << listener.toStdString();
    socket.abort();
    if (holdingFirstBlock) {
        EXPECT_NE(listener.mid(colon + 1), QStringLiteral("47989"));
    }

    const auto snapshot = run(controller->registrationSnapshot());
    ASSERT_TRUE(snapshot.success) << errorOf(snapshot);
    EXPECT_EQ(snapshot.certificateSha256, started.certificateSha256);
    EXPECT_EQ(snapshot.addresses, started.addresses);

    const auto grant = run(controller->authorize(QStringLiteral("viewer-1"), false, QStringLiteral("host-1")));
    ASSERT_TRUE(grant.success) << errorOf(grant);
    EXPECT_EQ(grant.hostId, QStringLiteral("host-1"));
    EXPECT_EQ(grant.launchToken.value_or(QString()).size(), 43);
    EXPECT_EQ(run(controller->sessionSnapshot()).pairedClients, QStringList{QStringLiteral("viewer-1")});

    const auto serverInfo = run(controller->control(QStringLiteral("viewer-1"), QStringLiteral("/serverinfo"),
                                                    {{QStringLiteral("uniqueid"), QStringLiteral("viewer-1")},
                                                     {QStringLiteral("launch_token"), *grant.launchToken}}));
    ASSERT_TRUE(serverInfo.success) << errorOf(serverInfo);
    EXPECT_EQ(serverInfo.statusCode, 200) << serverInfo.body.value_or(QString()).toStdString();

    EXPECT_TRUE(run(controller->revoke(QStringLiteral("viewer-1"))).success);
    EXPECT_EQ(run(controller->sessionSnapshot()).pairedClients, QStringList{});
    const auto stopped = run(controller->stop());
    EXPECT_TRUE(stopped.success) << errorOf(stopped);
    EXPECT_EQ(stopped.gameStreamRunning, false);
    EXPECT_EQ(run(controller->stop()), CaptureResponse::succeeded()) << "nothing left to stop";

    std::vector<std::string> methods;
    for (const auto& request : testing::hostLibraryRecording().requestsSoFar()) {
        const auto parsed = nlohmann::json::parse(request);
        EXPECT_EQ(parsed["arguments"]["abi_version"], 2) << request;
        methods.push_back(parsed["method"]);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"probe", "start", "snapshot", "authorize", "session_snapshot",
                                                 "control", "revoke", "session_snapshot", "stop"}));
}

}  // namespace
}  // namespace lumaris::program
