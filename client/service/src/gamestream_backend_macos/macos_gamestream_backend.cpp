/*
 * Answers what this Mac can encode and show, and starts captures of one of its displays. The three
 * public start methods differ only in the session and display they pass to start_capture_inner.
 * That coroutine first refuses bad demands, then takes the shared start lock, registers the
 * display and joins a native bridge to two bounded queues through a callback context. The caller
 * gets the receiving ends of the queues and a lease that keeps the bridge and its supervision
 * together.
 */
#include "gamestream_backend_macos/macos_gamestream_backend.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>

#include "async/bounded_queue.hpp"
#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "gamestream_backend_macos/macos_capture_lease.hpp"

namespace lumaris::service {

using namespace macos_backend;

namespace {

GameStreamBackendResult<std::pair<std::uint32_t, std::uint32_t>> current_dimensions(std::uint32_t display_id) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    auto status = lumaris_gs_capture_current_display_dimensions(display_id, &width, &height);
    // A call that succeeds but reports a zero side counts as an unavailable display, so callers
    // get either an error or two non-zero sides.
    if (status == 0 && (width == 0 || height == 0)) status = LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE;
    if (status != 0) return std::unexpected(capture_status_error(status, "read current display dimensions"));
    return std::pair{width, height};
}

// The platform's own names of the codecs' encoders, joined by "/" ("libx264/libx265").
std::string encoder_names(const std::vector<GsVideoCodec>& codecs) {
    std::string names;
    for (const GsVideoCodec codec : codecs) {
        std::array<char, 128> name{};
        const auto native = codec == GsVideoCodec::H265 ? LUMARIS_GS_CODEC_HEVC : LUMARIS_GS_CODEC_H264;
        // A codec whose name cannot be read is left out, so the text may name fewer encoders than
        // there are codecs, or be empty.
        if (lumaris_gs_capture_codec_encoder_name(native, name.data(), name.size()) != 0) continue;
        if (!names.empty()) names += '/';
        names += name.data();
    }
    return names;
}

}  // namespace

MacOsGameStreamBackend::MacOsGameStreamBackend(std::shared_ptr<AsyncTimers> timers)
    : state_(std::make_shared<BackendState>(std::move(timers))) {}

GameStreamCapabilities MacOsGameStreamBackend::capabilities() const {
    // H.264 is listed unconditionally, H.265 only when the hardware check passes; the encoder
    // names are read last because they follow the finished codec list.
    GameStreamCapabilities capabilities{.codecs = {GsVideoCodec::H264},
                                        .system_audio = lumaris_gs_capture_system_audio_is_available() == 1,
                                        .quality_control_v3 = true};
    if (h265_hardware_supported()) capabilities.codecs.push_back(GsVideoCodec::H265);
    capabilities.encoder_name = encoder_names(capabilities.codecs);
    return capabilities;
}

GameStreamBackendResult<std::pair<std::uint32_t, std::uint32_t>> MacOsGameStreamBackend::display_dimensions(
    std::uint32_t display_id) const {
    return current_dimensions(display_id);
}

GameStreamBackendResult<std::vector<GameStreamDisplayMode>> MacOsGameStreamBackend::display_modes() const {
    // The size is read anew on each call, and the one mode returned is the current size of the
    // default display.
    const auto size = display_dimensions(state_->default_display.load());
    if (!size) return std::unexpected(size.error());
    return std::vector{GameStreamDisplayMode{size->first, size->second, 0, true}};
}

GameStreamBackendResult<void> MacOsGameStreamBackend::set_display_mode(GameStreamDisplayMode) {
    return std::unexpected(
        GameStreamBackendError::display_operation_failed("macOS physical display mode control is disabled"));
}

boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> MacOsGameStreamBackend::start_capture(
    GameStreamCaptureDemand demand) {
    // Without a session the capture takes the default display and the shared cursor setting.
    return start_capture_inner(state_, std::nullopt, demand, std::nullopt);
}

boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>>
MacOsGameStreamBackend::start_capture_for_session(GameStreamSessionId session, GameStreamCaptureDemand demand) {
    return start_capture_inner(state_, session, demand, std::nullopt);
}

boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>>
MacOsGameStreamBackend::start_capture_for_session_on_display(GameStreamSessionId session,
                                                             GameStreamCaptureDemand demand,
                                                             GameStreamDisplayChoice display) {
    return start_capture_inner(state_, session, demand, display);
}

// Static, with the state passed by value: the coroutine owns its reference and does not need the
// backend object to outlive its suspensions.
boost::asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> MacOsGameStreamBackend::start_capture_inner(
    std::shared_ptr<BackendState> state, std::optional<GameStreamSessionId> session, GameStreamCaptureDemand demand,
    std::optional<GameStreamDisplayChoice> display) {
    if (auto valid = validate_demand(demand); !valid) co_return std::unexpected(std::move(valid.error()));
    const auto display_id = display ? display->display_id : state->default_display.load();
    if (display) {
        const auto size = current_dimensions(display->display_id);
        if (!size) co_return std::unexpected(size.error());
        // The choice carries the size the display had when it was picked. If it was picked at
        // 2560x1440 and now reports 1920x1080, the start is refused instead of capturing a display
        // the caller did not expect.
        if (size->first != display->width || size->second != display->height) {
            co_return std::unexpected(GameStreamBackendError::display_operation_failed(
                fmt::format("selected display changed before launch (expected {}x{}, now {}x{})", display->width,
                            display->height, size->first, size->second)));
        }
    }
    if (lumaris_gs_capture_is_authorized() != 1) {
        co_return std::unexpected(GameStreamBackendError::permission_not_granted("screen capture"));
    }

    // Held until the coroutine returns, the wait for the running state included, so starts on one
    // shared state follow one another.
    const auto start_lock = co_await state->start_lock.lock();
    // Asked after the wait for the lock, because the start that held it may have changed the
    // answer.
    if (auto allowed = capture_health_allows_start(); !allowed) co_return std::unexpected(std::move(allowed.error()));
    // A capture without a session ignores the cursor wish in its demand and uses the state's
    // setting.
    if (!session) demand.capture_cursor = state->default_capture_cursor;
    // The size registered is that of the demanded frames, not of the display. The registration
    // stays in a local until LeaseInner takes it, so a failed bridge start destroys it on return.
    auto registration = SessionDisplayRegistration::create(state, session, display_id, {demand.width, demand.height});
    if (!registration) co_return std::unexpected(std::move(registration.error()));

    auto [video_sender, video_receiver] = make_bounded_queue<GameStreamVideoFrame>(kVideoQueueCapacity);
    auto [audio_sender, audio_receiver] = make_bounded_queue<GameStreamAudioFrame>(kAudioQueueCapacity);
    auto context = std::make_shared<CallbackContext>(std::move(video_sender), std::move(audio_sender));
    // Subscribed before the bridge exists, since its state callback may fire as soon as it is
    // created.
    auto status = context->status.subscribe();
    auto handle = NativeCaptureHandle::start(native_config(demand, display_id), context);
    if (!handle) co_return std::unexpected(std::move(handle.error()));

    // The context is moved in only now, because the bridge start above needed its own shared
    // reference to it.
    auto inner = std::make_shared<LeaseInner>(std::move(*registration), state, std::move(context), demand, display_id);
    inner->current.emplace(std::move(*handle));
    auto running = co_await await_running(inner);
    if (!running) {
        // The bridge is stopped by a coroutine here. Left to the handle's destructor, the stop
        // would poll with blocking sleeps on this thread for up to 2 seconds.
        co_await stop_current(inner);
        co_return std::unexpected(std::move(running.error()));
    }
    // Spawned only once the bridge runs, so a failed start is reported to the caller and not
    // handled by the supervision.
    auto supervision =
        SpawnedTask::spawn(co_await boost::asio::this_coro::executor, supervise_native_capture(inner, status));
    co_return GameStreamCaptureSession{std::make_unique<MacOsCaptureLease>(std::move(inner), std::move(supervision)),
                                       std::move(video_receiver), std::move(audio_receiver)};
}

}  // namespace lumaris::service
