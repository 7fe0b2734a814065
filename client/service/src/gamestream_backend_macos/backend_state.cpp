/*
 * Keeps the display and frame size of each capturing session, and makes the checks a capture must
 * pass before it starts. A registration object owns a session's entries in both maps: create
 * claims the session, the update methods change the entries and the destructor removes them.
 * Looking up a session without an entry gives a default instead of an error. The two maps have
 * separate mutexes, taken one after the other and never nested.
 */
#include "gamestream_backend_macos/backend_state.hpp"

#include <fmt/format.h>

#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "gamestream_backend_macos/native_capture.hpp"
#include "gamestream_capture_runtime.hpp"
#include "lumaris_native_capture_health.h"

namespace lumaris::service::macos_backend {

std::uint32_t BackendState::display_of(GameStreamSessionId session) {
    std::lock_guard lock(display_mutex);
    const auto found = session_displays.find(session);
    return found != session_displays.end() ? found->second : default_display.load();
}

FrameSize BackendState::frame_size_of(GameStreamSessionId session) {
    std::lock_guard lock(frame_mutex);
    const auto found = session_frames.find(session);
    return found != session_frames.end() ? found->second : FrameSize{0, 0};
}

GameStreamBackendResult<SessionDisplayRegistration> SessionDisplayRegistration::create(
    std::shared_ptr<BackendState> state, std::optional<GameStreamSessionId> session, std::uint32_t display,
    FrameSize frame) {
    if (!session) return SessionDisplayRegistration(std::move(state), std::nullopt);
    {
        std::lock_guard lock(state->display_mutex);
        // emplace tests and claims in one step under the lock, so of two concurrent captures for
        // one session the second fails. No registration object exists on that path, so the first
        // owner's entries are not erased.
        if (!state->session_displays.emplace(*session, display).second) {
            return std::unexpected(GameStreamBackendError::capture_failed(
                fmt::format("GameStream session {} already owns a macOS capture", *session)));
        }
    }
    {
        std::lock_guard lock(state->frame_mutex);
        state->session_frames[*session] = frame;
    }
    return SessionDisplayRegistration(std::move(state), session);
}

// A moved-from optional stays engaged, so the session is exchanged for nullopt; otherwise the
// source's destructor would go on to use the state pointer it has just given away.
SessionDisplayRegistration::SessionDisplayRegistration(SessionDisplayRegistration&& other) noexcept
    : state_(std::move(other.state_)), session_(std::exchange(other.session_, std::nullopt)) {}

SessionDisplayRegistration::~SessionDisplayRegistration() {
    if (!session_) return;
    {
        std::lock_guard lock(state_->display_mutex);
        state_->session_displays.erase(*session_);
    }
    std::lock_guard lock(state_->frame_mutex);
    state_->session_frames.erase(*session_);
}

void SessionDisplayRegistration::update(std::uint32_t display) {
    if (!session_) return;
    std::lock_guard lock(state_->display_mutex);
    state_->session_displays[*session_] = display;
}

void SessionDisplayRegistration::update_frame(FrameSize frame) {
    if (!session_) return;
    std::lock_guard lock(state_->frame_mutex);
    state_->session_frames[*session_] = frame;
}

bool h265_hardware_supported() {
    static const bool supported = lumaris_gs_capture_codec_is_hardware_supported(LUMARIS_GS_CODEC_HEVC) == 1;
    return supported;
}

GameStreamBackendResult<void> validate_demand(const GameStreamCaptureDemand& demand) {
    if (auto valid = validate_capture_demand(demand); !valid) return valid;
    // H.264 passes without a hardware query, H.265 depends on it, and AV1 matches neither branch
    // and is refused.
    const bool codec_supported =
        demand.codec == GsVideoCodec::H264 || (demand.codec == GsVideoCodec::H265 && h265_hardware_supported());
    if (!codec_supported) return std::unexpected(GameStreamBackendError::unsupported_codec(demand.codec));
    // NV12 stores one chroma sample for each 2x2 block of pixels, so 1920x1080 passes while
    // 1920x1081 is refused.
    if (demand.width % 2 != 0 || demand.height % 2 != 0) {
        return std::unexpected(GameStreamBackendError::capture_failed(
            fmt::format("VideoToolbox NV12 dimensions must be even, got {}x{}", demand.width, demand.height)));
    }
    return {};
}

GameStreamBackendResult<void> capture_health_allows_start() {
    LumarisMacOSCaptureHealthStatus status{sizeof(LumarisMacOSCaptureHealthStatus)};
    if (const auto read = lumaris_macos_capture_health_status(&status); read != 0) {
        return std::unexpected(capture_status_error(read, "read capture health"));
    }
    // State 1 needs an expired wait and no live transition: with remaining_ms 0 and
    // transition_in_flight 1, a start is refused while orphaned_transition is 0 and allowed once
    // it is set. State 0 passes whatever the other fields say, and a state other than 0 or 1 is
    // refused.
    const bool failed_and_over = status.state == 1 && status.remaining_ms == 0 &&
                                 (status.transition_in_flight == 0 || status.orphaned_transition != 0);
    if (status.state == 0 || failed_and_over) return {};
    return std::unexpected(GameStreamBackendError::capture_failed(
        fmt::format("ScreenCaptureKit health circuit is gated (state={}, reason={}, remaining_ms={}, generation={}, "
                    "transition_in_flight={}, orphaned_transition={})",
                    status.state, status.reason, status.remaining_ms, status.generation, status.transition_in_flight,
                    status.orphaned_transition)));
}

}  // namespace lumaris::service::macos_backend
