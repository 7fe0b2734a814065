/*
 * Decides the small questions of a launch: whether a viewer counts as remote, what bitrate it may
 * have, and which cursor and display choices apply to it. Address checks run against a fixed table
 * of IPv4 ranges and a few IPv6 prefixes. The per-viewer choices live in maps owned by the caller,
 * and these functions take no lock on them. A display choice is tied to the digest of a launch
 * token, so bind_pending_display and pending_display_for_launch must see the same token.
 */
#include "gamestream_host_runtime/launch_rules.hpp"

#include <array>
#include <variant>

#include "native_log.hpp"

namespace lumaris::service {

namespace {

constexpr char kLaunchRulesLogTarget[] = "lumaris_service::gamestream_host_runtime";

// The network must have zeros below its prefix, because in_range compares it with the masked
// address; otherwise the range would match nothing.
struct Ipv4Range {
    std::uint32_t network;
    unsigned prefix;
};

constexpr std::array<Ipv4Range, 11> kLocalIpv4 = {{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xE0000000, 4},   // 224.0.0.0/4
    {0xFFFFFFFF, 32},  // 255.255.255.255
    {0x00000000, 32},  // 0.0.0.0 alone
    {0xC0000200, 24},  // 192.0.2.0/24
    {0xC6336400, 24},  // 198.51.100.0/24
    {0xCB007100, 24},  // 203.0.113.0/24
}};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == range.network;
}

bool is_local(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        const auto value = address.to_v4().to_uint();
        for (const auto& range : kLocalIpv4) {
            if (in_range(value, range)) return true;
        }
        return false;
    }
    // An IPv4-mapped address is judged as the IPv6 address it is.
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    return v6.is_unspecified() || v6.is_loopback() || (bytes[0] & 0xFE) == 0xFC ||
           (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) || bytes[0] == 0xFF;
}

}  // namespace

bool origin_paces_keyframes(const NvHttpRequestOrigin& origin) {
    // get_if gives null for any origin other than a direct one, and null counts as remote.
    const auto* direct = std::get_if<NvHttpDirectOrigin>(&origin);
    return direct == nullptr || !is_local(direct->peer_ip);
}

GameStreamStreamParameters clamp_wan_bitrate(GameStreamStreamParameters stream, bool remote) {
    if (remote && stream.bitrate_kbps > kMaxWanBitrateKbps) {
        log::info(kLaunchRulesLogTarget, "Clamping WAN GameStream session bitrate {} kbps -> {} kbps",
                  stream.bitrate_kbps, kMaxWanBitrateKbps);
        stream.bitrate_kbps = kMaxWanBitrateKbps;
    }
    return stream;
}

bool consume_capture_cursor(ViewerMap& capture_cursor, std::string_view viewer_id) {
    const auto found = capture_cursor.find(viewer_id);
    if (found == capture_cursor.end()) return false;
    // The value is read before the erase, which invalidates the iterator. Erasing makes the choice
    // good for one launch: a second call for the same viewer gives false.
    const bool value = found->second;
    capture_cursor.erase(found);
    return value;
}

std::optional<PendingDisplayBinding> pending_display_for_launch(const PendingDisplays& pending,
                                                                std::string_view viewer_id,
                                                                const Sha256Digest& token_digest,
                                                                std::uint32_t display_id) {
    const auto found = pending.find(viewer_id);
    // This lookup leaves the entry in place. An unknown viewer, another token, no display bound
    // yet and a different display_id all give the same empty answer.
    if (found == pending.end() || !digests_equal(found->second.token_digest, token_digest)) return std::nullopt;
    const auto& display = found->second.display;
    if (!display || display->display_id != display_id) return std::nullopt;
    return display;
}

bool bind_pending_display(PendingDisplays& pending, std::string_view viewer_id, std::string_view launch_token,
                          PendingDisplayBinding binding) {
    const auto found = pending.find(viewer_id);
    if (found == pending.end() || !digests_equal(found->second.token_digest, sha256_text(launch_token))) {
        return false;
    }
    // A later choice with the same token replaces the earlier one.
    found->second.display = binding;
    return true;
}

}  // namespace lumaris::service
