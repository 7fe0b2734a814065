#include <gtest/gtest.h>

#include <string>

#include "await_task.hpp"
#include "core/remote_quality_rates.hpp"
#include "own_network_namespace.hpp"
#include "session_peers_fixture.hpp"

// A viewer session on a path that turns bad: the test runs in a network namespace of its own,
// where the service double, the test host and the viewer meet on a loopback that the test then
// makes lossy. The statistics see the loss and the session asks the host for less.
namespace lumaris::app {
namespace {

using lumaris::testing::runQuietly;

using namespace std::chrono_literals;
using testing::waitUntil;

class RemoteSessionOnABadPath : public testing::SessionPeersFixture {
protected:
    void SetUp() override {
        if (const auto why = network_.enter()) GTEST_SKIP() << *why;
        SessionPeersFixture::SetUp();
    }

    void TearDown() override {
        SessionPeersFixture::TearDown();
        network_.leave();
    }

    // Drops about `percent` per cent of the datagrams on loopback: with netem where the kernel has
    // it, else with a random nftables rule (every UDP datagram, media and data channels alike).
    static bool loseUdpPackets(int percent) {
        const std::string share = std::to_string(percent);
        return runQuietly("tc qdisc add dev lo root netem loss " + share + "%") ||
               (runQuietly("nft add table inet lossy") &&
                runQuietly("nft add chain inet lossy out '{ type filter hook output priority 0; }'") &&
                runQuietly("nft add rule inet lossy out meta l4proto udp numgen random mod 100 '<' " + share +
                           " drop"));
    }

    lumaris::testing::OwnNetworkNamespace network_;
};

TEST_F(RemoteSessionOnABadPath, PoorSamplesStepThePresetDownAndTheHostIsAsked) {
    startHost();
    RemoteSessionNotifier* opened = openConnectedSession();
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(waitUntil([&] { return logged("Confirmed fresh WebRTC adaptive baseline") == 1; }, 20s));
    ASSERT_EQ(opened->quality().currentPreset(), 4);
    const qsizetype asked = host->qualityRequests().size();

    ASSERT_TRUE(loseUdpPackets(20)) << "neither netem nor nftables can drop packets here";
    // One sample per second of real traffic, so that each sees the packets of its own period; no
    // more once the session asks, so that the driven clock leaves the host its time to answer.
    const bool stepped = waitUntil(
        [&] {
            const auto asking = [&] {
                return opened->quality().adaptiveRequestPending() || host->qualityRequests().size() > asked;
            };
            if (asking()) return true;
            waitUntil([] { return false; }, 500ms);
            return tickStatistics() && asking();
        },
        60s);
    ASSERT_TRUE(stepped) << "the session did not ask for less";
    ASSERT_TRUE(waitUntil([&] { return host->qualityRequests().size() > asked; }, 20s)) << "the host was not asked";
    const QJsonObject request = host->qualityRequests().at(asked);
    EXPECT_EQ(request.value(u"bitrate"), QJsonValue(kWebRtcQualityPresets[3].bitrate));
    EXPECT_EQ(request.value(u"fps"), QJsonValue(kWebRtcQualityPresets[3].fps));
    ASSERT_TRUE(waitUntil([&] { return logged("Network degraded, reduced quality to preset 3") == 1; }, 20s));
    EXPECT_EQ(opened->quality().currentPreset(), 3);
    EXPECT_EQ(opened->state().status, SessionStatus::Connected);
}

}  // namespace
}  // namespace lumaris::app
