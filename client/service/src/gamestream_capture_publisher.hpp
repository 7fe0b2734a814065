#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <variant>

#include "gamestream_backend_records.hpp"
#include "gamestream_capture_runtime_error.hpp"

namespace lumaris::service {

using GameStreamCaptureEvent = std::variant<GameStreamVideoFrame, GameStreamAudioFrame>;

// Receives a session's captured events one at a time, in capture order per stream.
class GameStreamCapturePublisher {
public:
    virtual ~GameStreamCapturePublisher() = default;
    virtual boost::asio::awaitable<void> publish(GameStreamCaptureEvent event) = 0;
};

// The epoch whose keyframe the caller can wait for, and whether this request reached the
// capture (false when it joined one already outstanding).
struct RecoveryResult {
    std::uint64_t epoch = 0;
    bool requested = false;

    friend bool operator==(const RecoveryResult&, const RecoveryResult&) = default;
};

using RecoveryRequestResult = std::expected<RecoveryResult, GameStreamCaptureRuntimeError>;

// How a session's media output asks its capture for a keyframe.
class PortableGameStreamRecoveryRequester {
public:
    virtual ~PortableGameStreamRecoveryRequester() = default;
    virtual boost::asio::awaitable<RecoveryRequestResult> request_recovery() = 0;
};

}  // namespace lumaris::service
