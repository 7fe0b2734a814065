#pragma once

#include <memory>
#include <optional>

#include "async/async_timers.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_backend_macos/backend_state.hpp"

namespace lumaris::service {

// The GameStream backend of a macOS host: captures through the library's capture bridge (one
// bridge per capture, restarted in place when it fails mid-session) and posts input through its
// Quartz input layer, keeping per session what each holds down. Copies share one state.
class MacOsGameStreamBackend final : public GameStreamBackend {
public:
    explicit MacOsGameStreamBackend(std::shared_ptr<AsyncTimers> timers = steady_timers());

    GameStreamCapabilities capabilities() const override;
    boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture(
        GameStreamCaptureDemand demand) override;
    boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture_for_session(
        GameStreamSessionId session, GameStreamCaptureDemand demand) override;
    boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture_for_session_on_display(
        GameStreamSessionId session, GameStreamCaptureDemand demand, GameStreamDisplayChoice display) override;
    GameStreamBackendResult<void> dispatch_input(const GameStreamInputEvent& event) override;
    GameStreamBackendResult<void> dispatch_input_for_session(GameStreamSessionId session,
                                                             const GameStreamInputEvent& event) override;
    GameStreamBackendResult<void> reset_input_for_session(GameStreamSessionId session) override;
    GameStreamBackendResult<void> reset_all_input() override;
    GameStreamBackendResult<std::vector<GameStreamDisplayMode>> display_modes() const override;
    GameStreamBackendResult<std::pair<std::uint32_t, std::uint32_t>> display_dimensions(
        std::uint32_t display_id) const override;
    GameStreamBackendResult<void> set_display_mode(GameStreamDisplayMode mode) override;

private:
    static boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> start_capture_inner(
        std::shared_ptr<macos_backend::BackendState> state, std::optional<GameStreamSessionId> session,
        GameStreamCaptureDemand demand, std::optional<GameStreamDisplayChoice> display);

    std::shared_ptr<macos_backend::BackendState> state_;
};

}  // namespace lumaris::service
