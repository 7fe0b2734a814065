/*
 * Checks how STUN URLs are parsed and how a configuration becomes ICE settings, with plain calls
 * and no connection. Accepted input is compared field by field, and refused input has to give
 * InvalidConfiguration. The URLs and the refused configurations are tables, so a new case is one
 * more row.
 */
#include "peer_connection_configuration.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

TEST(StunUrl, ParsesHostsPortsAndRejectsTheRest) {
    struct Case {
        const char* url;
        const char* host;  // null: refused
        std::uint16_t port;
    };
    // Without a port the result is 3478, the STUN default, and an IPv6 host loses its brackets.
    // Among the refused ports, 0 and 65536 lie just outside the usable 16-bit range.
    const Case cases[] = {
        {"stun:stun.l.google.com:19302", "stun.l.google.com", 19302},
        {"stun:stun1.example.net", "stun1.example.net", 3478},
        {"stun:127.0.0.1:3478?transport=udp", "127.0.0.1", 3478},
        {"stun:[::1]:19302", "::1", 19302},
        {"stun:[2001:db8::5]", "2001:db8::5", 3478},
        {"stun:host:", nullptr, 0},
        {"stun:host:0", nullptr, 0},
        {"stun:host:65536", nullptr, 0},
        {"stun:host:12x", nullptr, 0},
        {"stun:", nullptr, 0},
        {"stun:ho st:1", nullptr, 0},
        {"stun:[::1", nullptr, 0},
        {"stun:[not-ip]:1", nullptr, 0},
        {"stun:host?transport=tcp", nullptr, 0},
        {"stuns:host:5349", nullptr, 0},
        {"http://host", nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = parseStunUrl(c.url);
        if (c.host == nullptr) {
            // Asserted first, because error() may be read only when there is no value.
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error().code, ErrorCode::InvalidConfiguration) << c.url;
            continue;
        }
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
    }
}

TEST(IceSettings, KeepEveryStunServerInOrderAndDefaultToBalancedBundling) {
    PeerConnectionConfiguration configuration;
    // Two servers with three URLs between them become one flat list, so index 1 is the second URL
    // of the first server.
    configuration.iceServers = {{{"stun:first.example:19302", "stun:first.example:3478"}},
                                {{"stun:second.example:19302"}}};
    const auto settings = resolveIceSettings(configuration);
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->stunServers.size(), 3u);
    EXPECT_EQ(settings->stunServers[0].host, "first.example");
    EXPECT_EQ(settings->stunServers[1].port, 3478);
    EXPECT_EQ(settings->stunServers[2].host, "second.example");
    EXPECT_EQ(settings->bundlePolicy, BundlePolicy::Balanced);

    configuration.bundlePolicy = BundlePolicy::MaxBundle;
    configuration.iceCandidatePoolSize = 1;
    EXPECT_EQ(resolveIceSettings(configuration)->bundlePolicy, BundlePolicy::MaxBundle);
    EXPECT_TRUE(resolveIceSettings(PeerConnectionConfiguration{})->stunServers.empty());
}

TEST(IceSettings, RefuseWhatTheEngineCannotHonour) {
    // Changes one thing in a default configuration, which is accepted on its own as the test above
    // shows, so the refusal can come only from that change.
    const auto with = [](auto change) {
        PeerConnectionConfiguration configuration;
        change(configuration);
        return resolveIceSettings(configuration);
    };
    const std::vector<std::pair<const char*, std::expected<IceSettings, Error>>> refused = {
        {"plan-b", with([](auto& c) { c.sdpSemantics = "plan-b"; })},
        {"relay server", with([](auto& c) { c.iceServers = {{{"turn:relay.example:3478"}}}; })},
        {"server without URL", with([](auto& c) { c.iceServers = {IceServer{}}; })},
        {"bad STUN URL after a good one", with([](auto& c) {
             // One bad URL refuses the whole configuration; it is not skipped in favour of the
             // good one.
             c.iceServers = {{{"stun:good.example", "stun:bad host"}}};
         })},
        {"negative pool", with([](auto& c) { c.iceCandidatePoolSize = -1; })},
        {"pool above 255", with([](auto& c) { c.iceCandidatePoolSize = 256; })},
        {"local address not an IP", with([](auto& c) { c.localAddresses = {"localhost"}; })},
    };
    for (const auto& [name, result] : refused) {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, ErrorCode::InvalidConfiguration) << name;
    }
}

}  // namespace
}  // namespace lumaris::webrtc
