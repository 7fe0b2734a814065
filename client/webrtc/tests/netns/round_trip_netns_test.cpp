#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "media_pumps.hpp"
#include "own_network_namespace.hpp"

#include <gtest/gtest.h>

// A viewer that only receives learns its path's round trip. The test runs in a network
// namespace of its own whose loopback delays every packet, so the round trip is what the
// test sets.
namespace lumaris::webrtc {
namespace {

using lumaris::testing::runQuietly;

using testing::await;
using testing::FramePump;
using testing::LoopbackPeers;
using testing::waitUntil;

class DelayedLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = network_.enter()) GTEST_SKIP() << *why;
        if (!runQuietly("tc qdisc add dev lo root netem delay 50ms")) GTEST_SKIP() << "`tc` with netem is missing";
    }

    void TearDown() override { network_.leave(); }

    // Each packet crosses loopback once per direction, so a round trip takes twice this.
    static bool delayEachWay(int milliseconds) {
        return runQuietly("tc qdisc change dev lo root netem delay " + std::to_string(milliseconds) + "ms");
    }

    lumaris::testing::OwnNetworkNamespace network_;
};

// The viewer's selected pair's round trip, once one is reported at or above `least` seconds.
std::optional<double> viewerRoundTripOf(PeerConnection& viewer, double least) {
    std::optional<double> found;
    waitUntil(
        [&] {
            const auto report = await(viewer.getStats());
            if (!report || !*report) return false;
            for (const RtcStats* pair : (*report)->ofType("candidate-pair")) {
                if (pair->text("state") != "succeeded") continue;
                found = pair->number("currentRoundTripTime");
                if (found && *found >= least) return true;
            }
            waitUntil([] { return false; }, std::chrono::milliseconds(200));
            return false;
        },
        std::chrono::seconds(20));
    return found;
}

TEST_F(DelayedLoopback, AReceiveOnlyViewerMeasuresItsPathsRoundTrip) {
    PeerConnectionFactory factory(EngineOptions{.audioOutput = ""});
    LoopbackPeers peers(factory);
    auto source = std::make_shared<VideoTrackSource>(30);
    FramePump pump(source, 320, 180, 30);
    ASSERT_TRUE(peers.offerer().addTrack(MediaStreamTrack::createVideoTrack("screen", source), {"screen"}));
    ASSERT_FALSE(peers.negotiate());
    ASSERT_TRUE(waitUntil([&] { return peers.answerer().connectionState() == PeerConnectionState::Connected; },
                          std::chrono::seconds(20)));

    const auto delayed = viewerRoundTripOf(peers.answerer(), 0.1);
    ASSERT_TRUE(delayed) << "the viewer reports no round trip";
    EXPECT_GE(*delayed, 0.1);

    ASSERT_TRUE(delayEachWay(150));
    const auto longer = viewerRoundTripOf(peers.answerer(), 0.3);
    ASSERT_TRUE(longer);
    EXPECT_GE(*longer, 0.3) << "the round trip does not follow the path";
}

}  // namespace
}  // namespace lumaris::webrtc
