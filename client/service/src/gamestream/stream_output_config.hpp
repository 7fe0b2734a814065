#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

#include "secret_bytes.hpp"

namespace lumaris::service {

// What one session's media output and packetiser are built from.
struct StreamOutputConfig {
    // Not used for sending: media goes only to the authenticated destinations.
    std::optional<boost::asio::ip::udp::endpoint> client_address;
    SecretBytes<16> video_key;
    SecretBytes<16> audio_key;
    SecretBytes<16> iv;  // bytes 0..5 start every media nonce
    bool fec_enabled = false;
    bool pace_keyframes = false;  // pause inside keyframes for viewers that are not local
    bool multi_block_fec = false;
    std::uint8_t transport_mode = 1;
    std::uint8_t fec_percent = 0;  // parity per 100 data shards; at most 50 is used
};

}  // namespace lumaris::service
