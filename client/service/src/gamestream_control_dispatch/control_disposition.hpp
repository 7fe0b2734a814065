#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "gamestream_control_messages/control_message.hpp"

namespace lumaris::service {

enum class GameStreamQualityProtocol : std::uint8_t { V1 = 1, V2 = 2, V3 = 3 };

// The launch's quality parameters, kept per session and consulted by live quality requests.
struct GameStreamQualityContext {
    std::uint32_t launch_width = 0;
    std::uint32_t launch_height = 0;
    // The live quality protocol the launch negotiated: 2 or 3; any other value means none.
    std::uint8_t quality_protocol = 0;
    // Whether the launch allowed live dimension changes.
    bool dimensions_negotiated = false;
};

// What the control actor is to do with a parsed request.
struct GameStreamControlDisposition {
    struct Quality {
        std::uint32_t bitrate_kbps = 0;
        std::uint32_t frame_rate = 0;
        std::optional<GameStreamDimensions> dimensions;
        GameStreamQualityProtocol protocol = GameStreamQualityProtocol::V1;
        friend bool operator==(const Quality&, const Quality&) = default;
    };
    struct Heartbeat {
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    struct KeyframeLatched {
        bool idr_request = false;
        friend bool operator==(const KeyframeLatched&, const KeyframeLatched&) = default;
    };
    // The converted event is left in the sink.
    struct Input {
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct Terminate {
        friend bool operator==(const Terminate&, const Terminate&) = default;
    };
    struct DisplayModes {
        friend bool operator==(const DisplayModes&, const DisplayModes&) = default;
    };
    struct DisplayResolution {
        GameStreamDimensions dimensions;
        friend bool operator==(const DisplayResolution&, const DisplayResolution&) = default;
    };

    using Kind = std::variant<Quality, Heartbeat, KeyframeLatched, Input, Terminate, DisplayModes, DisplayResolution>;

    std::uint32_t sequence = 0;
    Kind kind;
    friend bool operator==(const GameStreamControlDisposition&, const GameStreamControlDisposition&) = default;
};

}  // namespace lumaris::service
