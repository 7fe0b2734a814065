#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gamestream_backend_error.hpp"
#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_session_guard/session_types.hpp"
#include "secret_string.hpp"
#include "sha256.hpp"

namespace lumaris::service {

struct GameStreamStreamParameters {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 0;
    std::uint32_t bitrate_kbps = 0;
    GsVideoCodec codec = GsVideoCodec::H264;
    friend bool operator==(const GameStreamStreamParameters&, const GameStreamStreamParameters&) = default;
};

// What a launch negotiated, carried unchanged from the launch parsing to the media output and
// the control actor. Flags are 0 or 1.
struct GameStreamLaunchOptions {
    std::uint8_t fec = 0;
    std::uint8_t fec_multi_block = 0;
    std::uint8_t fec_percentage = 20;
    std::uint8_t fixed = 2;  // always 2
    std::uint8_t quality_dimensions = 0;
    std::uint8_t cursor_protocol = 0;
    std::uint8_t local_cursor = 0;
    std::uint8_t quality_protocol = 1;  // 1, 2 or 3
    friend bool operator==(const GameStreamLaunchOptions&, const GameStreamLaunchOptions&) = default;
};

// A `/launch` query, validated.
struct GameStreamLaunchParameters {
    std::string host_id;
    std::string viewer_id;
    SecretString launch_token;
    GameStreamStreamParameters stream;
    GameStreamLaunchOptions options;
};

// A launch that the runtime has prepared for the commit.
struct PreparedGameStreamLaunch {
    std::string host_id;
    std::string viewer_id;
    SecretString launch_token;
    NvHttpRequestOrigin origin;
    GameStreamLaunchOptions options;
    std::shared_ptr<const SessionSecrets> secrets;
    Sha256Digest token_digest{};
    GameStreamStreamParameters stream;
};

// A launched session, as the commit gives it and the runtime keeps it.
struct CommittedGameStreamSession {
    GameStreamLaunchOptions options;
    std::shared_ptr<const GameStreamSessionCapability> capability;
    std::shared_ptr<const SessionSecrets> secrets;
    GameStreamStreamParameters stream;
    std::uint8_t cursor_in_video = 0;
    GameStreamSessionId session_id = 0;
};

using RuntimeSessionMaterial = CommittedGameStreamSession;

}  // namespace lumaris::service
