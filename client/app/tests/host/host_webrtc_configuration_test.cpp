/*
 * Checks the fixed WebRTC settings of the host: its STUN servers and transport policy, passed
 * through the engine's own parser and resolver, and a table of the options expected for its data
 * channels.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/host_webrtc_configuration.hpp"

// The host's peer configuration as the engine resolves it, and the options of its data channels.
namespace lumaris::app {
namespace {

TEST(HostWebRtcConfiguration, ThreePublicStunServersOnOneBundledTransport) {
    const webrtc::PeerConnectionConfiguration configuration = hostPeerConfiguration();
    ASSERT_EQ(configuration.iceServers.size(), 3U);
    for (const webrtc::IceServer& server : configuration.iceServers) {
        // Stops the test before front() is called on an empty list.
        ASSERT_EQ(server.urls.size(), 1U);
        const auto stun = webrtc::parseStunUrl(server.urls.front());
        ASSERT_TRUE(stun.has_value()) << server.urls.front();
        EXPECT_EQ(stun->port, 19302);
    }
    EXPECT_EQ(configuration.sdpSemantics, "unified-plan");
    EXPECT_EQ(configuration.bundlePolicy, webrtc::BundlePolicy::MaxBundle);
    EXPECT_EQ(configuration.iceCandidatePoolSize, 0);
    // Resolving the whole configuration shows that the engine accepts the settings together, not
    // just each URL on its own.
    EXPECT_TRUE(webrtc::resolveIceSettings(configuration).has_value());
}

// One row of expected options; an empty maxRetransmits means that no limit is set, which differs
// from a limit of 0.
struct ChannelCase {
    HostDataChannelKind kind;
    std::string label;
    bool ordered;
    std::optional<int> maxRetransmits;
};

TEST(HostWebRtcConfiguration, DataChannelOptions) {
    const ChannelCase cases[] = {
        {HostDataChannelKind::inputReliable, "input-reliable", true, std::nullopt},
        {HostDataChannelKind::inputRealtime, "input-realtime", false, 0},
        {HostDataChannelKind::file, "file", true, std::nullopt},
        {HostDataChannelKind::clipboard, "clipboard", true, std::nullopt},
        {HostDataChannelKind::fileBulk, "file-bulk", true, std::nullopt},
    };
    for (const ChannelCase& expected : cases) {
        const HostDataChannelSpec spec = hostDataChannelSpec(expected.kind);
        EXPECT_EQ(spec.label, expected.label);
        EXPECT_EQ(spec.init.ordered, expected.ordered) << expected.label;
        EXPECT_EQ(spec.init.maxRetransmits, expected.maxRetransmits) << expected.label;
        // A channel may limit retransmissions or packet lifetime but not both, so the lifetime
        // must stay unset, above all for input-realtime.
        EXPECT_FALSE(spec.init.maxPacketLifeTime.has_value()) << expected.label;
        EXPECT_EQ(spec.init.protocol, "sctp") << expected.label;
        EXPECT_FALSE(spec.init.negotiated) << expected.label;
    }
}

}  // namespace
}  // namespace lumaris::app
