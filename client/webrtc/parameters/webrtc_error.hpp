#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumaris::webrtc {

enum class ErrorCode {
    InvalidConfiguration,
    InvalidSessionDescription,
    InvalidIceCandidate,
    InvalidDataChannelOptions,
    InvalidTrack,
    InvalidParameters,
    MissingElement,
    NegotiationFailed,
    ChannelNotOpen,
    SendFailed,
    StatsUnavailable,
    Closed,
};

std::string_view errorText(ErrorCode code);

// An engine failure: a fixed text per code, with what GStreamer or the check said about it.
struct Error {
    ErrorCode code;
    std::string detail;

    std::string message() const;
};

using VoidResult = std::expected<void, Error>;

}  // namespace lumaris::webrtc
