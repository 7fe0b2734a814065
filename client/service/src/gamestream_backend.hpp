#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/bounded_queue.hpp"
#include "gamestream_backend_error.hpp"
#include "gamestream_backend_records.hpp"
#include "gamestream_input_event.hpp"

// The platform interface the GameStream host is written against: capture and encoding of
// the screen and system sound, input injection and display operations.
namespace lumaris::service {

template <typename T>
using GameStreamBackendResult = std::expected<T, GameStreamBackendError>;

// A started capture, owned by one session's capture runtime at a time.
class GameStreamCaptureLease {
public:
    virtual ~GameStreamCaptureLease() = default;

    // Asks the encoder for a keyframe stamped with `epoch`. Does not wait.
    virtual GameStreamBackendResult<void> request_idr(std::uint64_t epoch) = 0;
    // Applies the demand's width, height, frame rate and bitrate.
    virtual boost::asio::awaitable<GameStreamBackendResult<void>> reconfigure(GameStreamCaptureDemand demand) = 0;
    // Captures that display from now on; answers whether the capture restarted for it (false
    // when it captures that display already).
    virtual boost::asio::awaitable<GameStreamBackendResult<bool>> set_display(std::uint32_t display_id) = 0;
    // Ends the capture once the platform confirms it.
    virtual boost::asio::awaitable<GameStreamBackendResult<void>> stop() = 0;
};

// What a capture start gives: the lease and the receiving ends of the frame queues, which
// the backend fills from its own threads without waiting. A backend without system sound
// gives no audio queue. The queues end when the capture ends.
struct GameStreamCaptureSession {
    std::unique_ptr<GameStreamCaptureLease> lease;
    QueueReceiver<GameStreamVideoFrame> video_frames;
    std::optional<QueueReceiver<GameStreamAudioFrame>> audio_frames;
};

// One instance per host runtime, used from several tasks and threads at once.
class GameStreamBackend {
public:
    virtual ~GameStreamBackend() = default;

    virtual GameStreamCapabilities capabilities() const = 0;
    virtual boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture(
        GameStreamCaptureDemand demand) = 0;
    virtual boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture_for_session(
        GameStreamSessionId session, GameStreamCaptureDemand demand) = 0;
    // Refused when the display's size is no longer the expected one.
    virtual boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>>
    start_capture_for_session_on_display(GameStreamSessionId session, GameStreamCaptureDemand demand,
                                         GameStreamDisplayChoice display) = 0;
    virtual GameStreamBackendResult<void> dispatch_input(const GameStreamInputEvent& event) = 0;
    // Records what the session holds pressed, so that its reset can release it.
    virtual GameStreamBackendResult<void> dispatch_input_for_session(GameStreamSessionId session,
                                                                     const GameStreamInputEvent& event) = 0;
    virtual GameStreamBackendResult<void> reset_input_for_session(GameStreamSessionId session) = 0;
    virtual GameStreamBackendResult<void> reset_all_input() = 0;
    virtual GameStreamBackendResult<std::vector<GameStreamDisplayMode>> display_modes() const = 0;
    virtual GameStreamBackendResult<std::pair<std::uint32_t, std::uint32_t>> display_dimensions(
        std::uint32_t display_id) const = 0;
    virtual GameStreamBackendResult<void> set_display_mode(GameStreamDisplayMode mode) = 0;
};

}  // namespace lumaris::service
