/*
 * Checks a connection's configuration and turns it into the settings the ICE engine is given.
 * resolveIceSettings() walks the servers and passes their URLs to parseStunUrl(), which cuts each
 * into host and port without any name lookup. The first fault found ends the work with an
 * InvalidConfiguration error, so a caller gets either complete settings or none.
 */
#include "peer_connection_configuration.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace lumaris::webrtc {
namespace {

constexpr std::uint16_t kDefaultStunPort = 3478;
constexpr int kMaxCandidatePoolSize = 255;

Error invalid(std::string detail) {
    return Error{ErrorCode::InvalidConfiguration, std::move(detail)};
}

// inet_pton reads up to a terminating NUL, hence a std::string and not a view. The buffer has the
// size of an IPv6 address, so an IPv4 result fits too; its content is not used.
bool isIpLiteral(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Checks the characters and the total length, not the labels between the dots. Dotted IPv4
// addresses pass, but a colon does not, so an IPv6 host without brackets is refused.
bool isHostName(std::string_view host) {
    return !host.empty() && host.size() <= 253 && std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

}  // namespace

// For "stun:host:3479?transport=udp" the query is checked and cut off, and "host:3479" is then
// split at its last colon. Scheme and query are compared case-sensitively.
std::expected<StunServer, Error> parseStunUrl(std::string_view url) {
    constexpr std::string_view scheme = "stun:";
    if (!url.starts_with(scheme)) return std::unexpected(invalid("not a STUN URL: " + std::string(url)));
    std::string_view rest = url.substr(scheme.size());
    if (const auto query = rest.find('?'); query != std::string_view::npos) {
        if (rest.substr(query + 1) != "transport=udp") {
            return std::unexpected(invalid("unsupported STUN transport: " + std::string(url)));
        }
        rest = rest.substr(0, query);
    }

    std::string_view host = rest;
    std::string_view port;
    // Brackets come first because an IPv6 host contains colons itself. Only nothing or a colon and
    // port may follow the closing bracket.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(invalid("malformed STUN host: " + std::string(url)));
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::unexpected(invalid("malformed STUN host: " + std::string(url)));
            port = after.substr(1);
        }
        if (!isIpLiteral(std::string(host)))
            return std::unexpected(invalid("malformed STUN host: " + std::string(url)));
    } else {
        if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        if (!isHostName(host)) return std::unexpected(invalid("malformed STUN host: " + std::string(url)));
    }

    std::uint16_t portNumber = kDefaultStunPort;
    // The second test catches a colon with nothing after it: "host:" is an error, while "host"
    // gets 3478. from_chars refuses values above 65535, and comparing end refuses trailing text as
    // in "80x".
    if (!port.empty() || rest.ends_with(':')) {
        const auto [end, status] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        if (status != std::errc{} || end != port.data() + port.size() || portNumber == 0) {
            return std::unexpected(invalid("malformed STUN port: " + std::string(url)));
        }
    }
    return StunServer{std::string(host), portNumber};
}

std::expected<IceSettings, Error> resolveIceSettings(const PeerConnectionConfiguration& configuration) {
    if (configuration.sdpSemantics != "unified-plan") {
        return std::unexpected(invalid("only unified-plan SDP semantics are supported"));
    }
    if (configuration.iceCandidatePoolSize < 0 || configuration.iceCandidatePoolSize > kMaxCandidatePoolSize) {
        return std::unexpected(invalid("iceCandidatePoolSize must be between 0 and 255"));
    }

    IceSettings settings{{}, configuration.bundlePolicy.value_or(BundlePolicy::Balanced), {}};
    for (const IceServer& server : configuration.iceServers) {
        if (server.urls.empty()) return std::unexpected(invalid("an ICE server has no URL"));
        for (const std::string& url : server.urls) {
            // Tested before parsing so that relay URLs get a message of their own; parseStunUrl()
            // would refuse them too.
            if (url.starts_with("turn:") || url.starts_with("turns:")) {
                return std::unexpected(invalid("relay servers are not supported: " + url));
            }
            auto stun = parseStunUrl(url);
            if (!stun) return std::unexpected(stun.error());
            settings.stunServers.push_back(std::move(*stun));
        }
    }
    for (const std::string& address : configuration.localAddresses) {
        if (!isIpLiteral(address)) return std::unexpected(invalid("not an IP address: " + address));
    }
    settings.localAddresses = configuration.localAddresses;
    return settings;
}

}  // namespace lumaris::webrtc
