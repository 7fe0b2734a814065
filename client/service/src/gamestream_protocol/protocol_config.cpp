/*
 * Checks a host's protocol configuration and brings it into the form that the protocol core keeps.
 * All checks run before anything is changed, and a single failure refuses the whole configuration
 * without saying which value was at fault.
 */
#include "gamestream_protocol/protocol_config.hpp"

#include <algorithm>

#include "gamestream_protocol/xml_text.hpp"
#include "gamestream_session_guard/launch_token.hpp"
#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

constexpr std::uint32_t kMaxDisplayWidth = 7680;
constexpr std::uint32_t kMaxDisplayHeight = 4320;
constexpr std::size_t kMaxHostnameBytes = 128;

bool display_size_is_valid(const PortableGameStreamProtocolConfig& config) {
    // The display size is optional, but only as a pair: a width without a height is refused.
    if (!config.display_width && !config.display_height) return true;
    return config.display_width && config.display_height && *config.display_width >= 1 &&
           *config.display_width <= kMaxDisplayWidth && *config.display_height >= 1 &&
           *config.display_height <= kMaxDisplayHeight;
}

// Unspecified and multicast addresses name no single host that a viewer could connect to. Loopback
// and private addresses pass.
bool ip_is_advertisable(const boost::asio::ip::address& ip) {
    return !ip.is_unspecified() && !ip.is_multicast();
}

}  // namespace

// Hostnames reach the reply as UTF-8 text, so a byte that is not UTF-8 is refused with the controls.
bool is_valid_gamestream_server_name(std::string_view name) {
    // The length is measured before trimming, so surrounding white space counts towards the 128
    // bytes.
    if (name.size() > kMaxHostnameBytes || unicode::trim_white_space(name).empty()) return false;
    for (std::size_t offset = 0; offset < name.size();) {
        const auto code_point = unicode::decode_at(name, offset);
        if (!code_point || unicode::is_control(code_point->value)) return false;
        offset += code_point->length;
    }
    return true;
}

std::expected<PortableGameStreamProtocolConfig, PortableGameStreamProtocolError> normalize_protocol_config(
    PortableGameStreamProtocolConfig config) {
    // The encoder name is not tested here, since it is sanitised below rather than refused.
    const bool valid = display_size_is_valid(config) && is_valid_gamestream_identifier(config.host_id) &&
                       is_valid_gamestream_identifier(config.uniqueid) &&
                       is_valid_gamestream_server_name(config.hostname) && ip_is_advertisable(config.local_ip) &&
                       config.https_port != 0 && !config.codecs.empty() && config.quality_control_version >= 1 &&
                       config.quality_control_version <= 3;
    if (!valid) {
        return std::unexpected(
            PortableGameStreamProtocolError::of(PortableGameStreamProtocolError::Kind::InvalidConfiguration));
    }
    // The trimmed view points into the hostname itself, so it is copied to a new string before the
    // assignment overwrites it.
    config.hostname = std::string(unicode::trim_white_space(config.hostname));
    config.encoder_name = sanitize_encoder_name(config.encoder_name);
    std::vector<GsVideoCodec> unique;
    for (const auto codec : config.codecs) {
        // The first occurrence keeps its place: H265, H264, H265 becomes H265, H264.
        if (std::ranges::find(unique, codec) == unique.end()) unique.push_back(codec);
    }
    config.codecs = std::move(unique);
    return config;
}

}  // namespace lumaris::service
