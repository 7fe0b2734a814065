/*
 * Runs a start, a failed start and an interrupted start against the native library, and looks at
 * each from three sides: the calls that crossed the host channel, the registrations the service
 * received and the host's own state. The fixture brings up the harness, then connects its
 * GameStream side to the library; from there the harness still counts and holds the calls. Each
 * test also expects the log to be free of warnings from the native host.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>

#include "await_task.hpp"
#include "host_service_harness.hpp"
#include "native_host_relay.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// Host mode with the real native GameStream host of liblumaris_native behind the program's side
// of the host channel, and the service double.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

class HostServiceWithNativeHost : public ::testing::Test {
protected:
    // The harness comes first, because the relay is attached to its GameStream host. A failed
    // assertion here skips the test's body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(testing::relayToNativeHost(*h.gameStream)) << "liblumaris_native cannot be opened";
    }
    void TearDown() override { h.stopHosting(); }

    QStringList nativeWarnings() {
        return h.hostLog().filter(QRegularExpression(QStringLiteral("native GameStream host: ")));
    }

    testing::HostServiceHarness h;
};

TEST_F(HostServiceWithNativeHost, RegistersTheNativeEndpointWaitsAndStopsTheNativeHost) {
    ASSERT_TRUE(h.startHosting()) << h.host->hostState().errorMessage.value_or(QString()).toStdString();
    const auto endpoint = h.host->gameStreamEndpoint();
    ASSERT_TRUE(endpoint.has_value());
    const auto registrations = h.registrations();
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].value(u"gamestream_port"), 47989);
    // The registration carries the fingerprint in lower case, whatever case the endpoint holds it
    // in.
    EXPECT_EQ(registrations[0].value(u"gamestream_cert_sha256"), endpoint->certificateSha256->toLower());
    EXPECT_EQ(registrations[0].value(u"gamestream_addresses"), QJsonArray::fromStringList(*endpoint->addresses));
    EXPECT_EQ(registrations[0].value(u"gamestream_udp_candidates").toObject().value(u"video"),
              QJsonArray::fromStringList(*endpoint->videoCandidates));
    ASSERT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Waiting; }));

    h.stopHosting();
    EXPECT_EQ(h.gameStream->count("stop"), 1u);
    EXPECT_TRUE(nativeWarnings().isEmpty()) << nativeWarnings().join(u'\n').toStdString();
    // Equality with a default HostState covers every field it compares, so a leftover code or
    // error would show as well as a wrong status.
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState() == HostState{}; }));
}

TEST_F(HostServiceWithNativeHost, ASignalingFailureRollsBackAndStopsTheNativeHost) {
    h.service->refuseSignaling(503, 100);
    EXPECT_FALSE(h.startHosting());
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState().status == HostStatus::Error; }));
    // The native host starts before signaling is tried, so a refusal there has a running host to
    // undo: hence the "stop" after "start".
    EXPECT_EQ(h.gameStream->calls(), (std::vector<std::string>{"probe", "start", "stop"}));
    EXPECT_TRUE(nativeWarnings().isEmpty()) << nativeWarnings().join(u'\n').toStdString();
    EXPECT_TRUE(h.registrations().isEmpty());
    // Lifts the refusal, which would otherwise fail the second start too.
    h.service->refuseSignaling(503, 0);

    // The native host can be started again at once.
    ASSERT_TRUE(h.startHosting());
    EXPECT_TRUE(h.host->gameStreamEndpoint().has_value());
}

TEST_F(HostServiceWithNativeHost, AStopDuringTheStartEndsIdleWithTheNativeHostStopped) {
    h.gameStream->hold("start");
    testing::TaskProbe<bool> start(h.host->startHosting(HostMode::Local));
    // Makes sure that the start has reached the native call. A stop asked for earlier could meet a
    // start that has nothing to undo yet.
    ASSERT_TRUE(waitUntil([&] { return h.gameStream->heldCount() == 1; }));
    testing::TaskProbe<> stop(h.host->stopHosting());
    h.gameStream->release("start");
    ASSERT_TRUE(waitUntil([&] { return stop.settled(); }, 60s));
    EXPECT_TRUE(start.settled());
    EXPECT_TRUE(waitUntil([&] { return h.host->hostState() == HostState{}; }));
    EXPECT_FALSE(h.host->isHosting());
    EXPECT_EQ(h.gameStream->count("stop"), 1u);
    EXPECT_TRUE(nativeWarnings().isEmpty()) << nativeWarnings().join(u'\n').toStdString();
    EXPECT_FALSE(h.signaling->isConnected());
}

}  // namespace
}  // namespace lumaris::app
