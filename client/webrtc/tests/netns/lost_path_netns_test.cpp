#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "own_network_namespace.hpp"

#include <gtest/gtest.h>

// A path that stops carrying anything, as when a NAT takes another public address, must take
// ICE out of "connected" on both sides so that the viewer reconnects; a connected state kept for
// ever freezes the picture without anyone noticing. The test runs in a network namespace of its
// own whose loopback it can cut.
namespace lumaris::webrtc {
namespace {

using lumaris::testing::runQuietly;

using testing::LoopbackPeers;
using testing::waitUntil;

class LosableLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = network_.enter()) GTEST_SKIP() << *why;
    }

    void TearDown() override { network_.leave(); }

    // From now on every UDP datagram is lost on its way in, without an error to its sender.
    static bool cutUdp() {
        return runQuietly(
            "nft add table inet cut && nft add chain inet cut in '{ type filter hook input priority 0; }' && "
            "nft add rule inet cut in meta l4proto udp drop");
    }

    lumaris::testing::OwnNetworkNamespace network_;
};

bool outOfConnected(const PeerConnection& peer) {
    return peer.iceConnectionState() == IceConnectionState::Failed ||
           peer.iceConnectionState() == IceConnectionState::Disconnected;
}

TEST_F(LosableLoopback, APathThatLosesEveryPacketTakesBothSidesOutOfConnected) {
    PeerConnectionFactory factory(EngineOptions{.audioOutput = ""});
    LoopbackPeers peers(factory);
    ASSERT_TRUE(peers.negotiateChannel("input-reliable"));
    ASSERT_TRUE(peers.waitConnected());

    if (!cutUdp()) GTEST_SKIP() << "`nft` is missing";
    EXPECT_TRUE(waitUntil([&] { return outOfConnected(peers.offerer()) && outOfConnected(peers.answerer()); },
                          std::chrono::seconds(90)))
        << "offerer " << static_cast<int>(peers.offerer().iceConnectionState()) << ", answerer "
        << static_cast<int>(peers.answerer().iceConnectionState());
}

}  // namespace
}  // namespace lumaris::webrtc
