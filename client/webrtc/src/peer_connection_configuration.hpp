#pragma once

#include "webrtc_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::webrtc {

struct IceServer {
    std::vector<std::string> urls;
};

enum class BundlePolicy { Balanced, MaxCompat, MaxBundle };

struct PeerConnectionConfiguration {
    std::vector<IceServer> iceServers;
    std::string sdpSemantics = "unified-plan";
    std::optional<BundlePolicy> bundlePolicy;
    int iceCandidatePoolSize = 0;
    // Addresses ICE gathers candidates on; empty means every interface except loopback.
    // Tests on one machine name 127.0.0.1, which the agent otherwise skips.
    std::vector<std::string> localAddresses;
};

struct StunServer {
    std::string host;
    std::uint16_t port;

    friend bool operator==(const StunServer&, const StunServer&) = default;
};

// "stun:host[:port]" with an optional "?transport=udp"; IPv6 hosts in brackets.
std::expected<StunServer, Error> parseStunUrl(std::string_view url);

// What webrtcbin is given: the STUN servers in the order listed (libnice takes one of them)
// and the checked policy values.
struct IceSettings {
    std::vector<StunServer> stunServers;
    BundlePolicy bundlePolicy;
    std::vector<std::string> localAddresses;
};

std::expected<IceSettings, Error> resolveIceSettings(const PeerConnectionConfiguration& configuration);

}  // namespace lumaris::webrtc
