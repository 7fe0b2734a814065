#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "gamestream_backend_records.hpp"
#include "gamestream_control_dispatch/control_disposition.hpp"
#include "gamestream_control_messages/control_message.hpp"

// Response plaintexts: the type byte, the request's sequence (u32), then
//   0x10 acknowledgement   nothing                                                  5 bytes
//   0x11 display modes     u16 current width, u16 current height (0, 0 when unknown),
//                          u8 count N, N x (u16 width, u16 height, u16 refresh)     10 + 6N
//   0x12 resolution        u8 status (1 = applied), u16 width, u16 height           10
//   0x13 quality           u32 width, u32 height; v3 also u32 kbps, u32 fps         13 or 21
namespace lumaris::service {

// The host runtime's typed answer to an actor operation.
struct PortableGameStreamControlResponse {
    struct GenericAck {
        friend bool operator==(const GenericAck&, const GenericAck&) = default;
    };
    struct DisplayModes {
        std::vector<GameStreamDisplayMode> modes;
        std::optional<GameStreamDimensions> current;
        friend bool operator==(const DisplayModes&, const DisplayModes&) = default;
    };
    struct DisplayResolution {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        std::uint8_t status = 1;
        friend bool operator==(const DisplayResolution&, const DisplayResolution&) = default;
    };
    struct Quality {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t bitrate_kbps = 0;
        std::uint32_t frame_rate = 0;
        GameStreamQualityProtocol protocol = GameStreamQualityProtocol::V2;
        friend bool operator==(const Quality&, const Quality&) = default;
    };

    std::variant<GenericAck, DisplayModes, DisplayResolution, Quality> response;
    friend bool operator==(const PortableGameStreamControlResponse&,
                           const PortableGameStreamControlResponse&) = default;
};

// The answer's plaintext under the request's sequence, or why it cannot be sent (a static text).
std::expected<std::vector<std::uint8_t>, std::string_view> encode_response_plaintext(
    std::uint32_t sequence, const PortableGameStreamControlResponse& response);

std::vector<std::uint8_t> generic_ack_plaintext(std::uint32_t sequence);

}  // namespace lumaris::service
