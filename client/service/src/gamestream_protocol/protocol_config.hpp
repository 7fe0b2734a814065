#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamestream_backend_error.hpp"
#include "gamestream_protocol/protocol_error.hpp"

namespace lumaris::service {

// The fixed server description of one authorised host identity.
struct PortableGameStreamProtocolConfig {
    std::string host_id;  // what a launch, cancel or punch names as `hostid`
    std::string hostname;
    std::string uniqueid;
    std::string encoder_name;
    std::vector<GsVideoCodec> codecs;
    std::optional<std::uint32_t> display_width;
    std::optional<std::uint32_t> display_height;
    std::uint16_t https_port = 0;
    boost::asio::ip::address local_ip;
    std::uint8_t quality_control_version = 1;  // the highest quality protocol offered, 1 to 3
};

// A host's name: at most 128 bytes of UTF-8, something besides white space, and no control
// character anywhere.
bool is_valid_gamestream_server_name(std::string_view name);

// The configuration as the core keeps it: the host name trimmed, the encoder name sanitised and
// each codec once, in the given order; `InvalidConfiguration` when a value is out of its rules.
std::expected<PortableGameStreamProtocolConfig, PortableGameStreamProtocolError> normalize_protocol_config(
    PortableGameStreamProtocolConfig config);

}  // namespace lumaris::service
