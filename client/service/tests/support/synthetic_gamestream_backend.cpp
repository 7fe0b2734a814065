/*
 * Implements a GameStream backend that makes its own H.264 frames and a sine tone instead of
 * capturing a screen. Starting a capture creates bounded queues, gives the receivers and a lease
 * to the caller, and keeps the capture itself so that a test can drive it. Nothing is produced
 * until the test calls an emit method, which builds a frame and tries to queue it without waiting.
 * Requests through the lease change the same capture under its mutex, so they show in the next
 * frame emitted. Gates, failure flags and counters let tests delay, refuse and observe these
 * calls.
 */
#include "synthetic_gamestream_backend.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace lumaris::service::testing_support {

namespace asio = boost::asio;

namespace {

GameStreamBackendError already_stopped() {
    return GameStreamBackendError::capture_failed("capture is already stopped");
}

// Passes the runtime's calls on to a capture that it shares with the backend. Dropping the lease
// does not stop the capture; only `stop` does.
class SyntheticLease final : public GameStreamCaptureLease {
public:
    explicit SyntheticLease(std::shared_ptr<SyntheticCapture> capture) : capture_(std::move(capture)) {}

    GameStreamBackendResult<void> request_idr(std::uint64_t epoch) override { return capture_->request_idr(epoch); }
    asio::awaitable<GameStreamBackendResult<void>> reconfigure(GameStreamCaptureDemand demand) override {
        return capture_->reconfigure(demand);
    }
    asio::awaitable<GameStreamBackendResult<bool>> set_display(std::uint32_t display_id) override {
        co_return capture_->set_display(display_id);
    }
    asio::awaitable<GameStreamBackendResult<void>> stop() override { return capture_->stop(); }

private:
    std::shared_ptr<SyntheticCapture> capture_;
};

}  // namespace

SyntheticCapture::SyntheticCapture(const GameStreamCaptureDemand& demand, QueueSender<GameStreamVideoFrame> video,
                                   std::optional<QueueSender<GameStreamAudioFrame>> audio)
    : demand_(demand), video_(std::move(video)), audio_(std::move(audio)) {}

QueueSendResult SyntheticCapture::emit_video() {
    EncodedAccessUnit unit;
    std::uint64_t timestamp_us = 0;
    {
        std::lock_guard lock(mutex_);
        if (!video_) return QueueSendResult::Closed;
        // The encoder is made on the first frame and again after a size or display change has
        // dropped it, so it takes the demand current at that moment.
        if (!encoder_) encoder_ = std::make_unique<SyntheticH264Encoder>(demand_.width, demand_.height, demand_.fps);
        unit = encoder_->encode_next(keyframe_due_);
        // Time follows from the frame number, not from a clock: a `next_frame_` of 2 at 60 fps
        // gives 2,000,000 / 60 = 33,333 µs. The fps must not be zero.
        timestamp_us = next_frame_ * 1'000'000 / demand_.fps;
    }
    // `offer_encoded` takes `mutex_` itself, so the scope above ends before this call.
    return offer_encoded(SharedBytes::adopt(std::move(unit.data)), timestamp_us, unit.is_keyframe);
}

// Sends bytes that the test supplies. They are not parsed: the frame is marked as a keyframe
// exactly when one is due, whatever the data holds.
QueueSendResult SyntheticCapture::emit_access_unit(SharedBytes data, std::uint64_t timestamp_us) {
    bool keyframe = false;
    {
        std::lock_guard lock(mutex_);
        keyframe = keyframe_due_;
    }
    return offer_encoded(std::move(data), timestamp_us, keyframe);
}

QueueSendResult SyntheticCapture::offer_encoded(SharedBytes data, std::uint64_t timestamp_us, bool keyframe) {
    GameStreamVideoFrame frame;
    {
        std::lock_guard lock(mutex_);
        frame = GameStreamVideoFrame{.data = std::move(data),
                                     .timestamp_us = timestamp_us,
                                     .recovery_epoch = keyframe ? pending_epoch_ : std::nullopt,
                                     .width = demand_.width,
                                     .height = demand_.height,
                                     .is_keyframe = keyframe};
        // The frame number and the keyframe request are settled before the send, so a frame that a
        // full queue turns away still uses them up.
        ++next_frame_;
        if (keyframe) {
            keyframe_due_ = false;
            pending_epoch_.reset();
        }
    }
    return offer_video(std::move(frame));
}

// Queues a frame exactly as given and leaves the frame number and any pending keyframe request
// alone. Answers `Closed` once the capture has stopped.
QueueSendResult SyntheticCapture::offer_video(GameStreamVideoFrame frame) {
    std::lock_guard lock(mutex_);
    return video_ ? video_->try_send(std::move(frame)) : QueueSendResult::Closed;
}

QueueSendResult SyntheticCapture::emit_audio(std::size_t frames, std::uint64_t timestamp_us) {
    GameStreamAudioFrame block{.timestamp_us = timestamp_us};
    {
        std::lock_guard lock(mutex_);
        // Writes a 440 Hz tone at 48 kHz, with the same sample for left and right, so 240 frames
        // give 480 samples or 5 ms. The phase runs on from call to call, which joins successive
        // blocks without a jump; it does not depend on `timestamp_us`.
        for (std::size_t i = 0; i < frames; ++i, ++audio_phase_) {
            const double t = static_cast<double>(audio_phase_) / 48'000.0;
            const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
            block.samples.push_back(sample);
            block.samples.push_back(sample);
        }
    }
    return offer_audio(std::move(block));
}

QueueSendResult SyntheticCapture::offer_audio(GameStreamAudioFrame frame) {
    std::lock_guard lock(mutex_);
    return audio_ ? audio_->try_send(std::move(frame)) : QueueSendResult::Closed;
}

GameStreamBackendResult<void> SyntheticCapture::request_idr(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so `keyframe_requests` also lists requests that were refused.
    keyframe_requests_.push_back(epoch);
    if (stopped_) return std::unexpected(already_stopped());
    if (refuse_idr_) return std::unexpected(GameStreamBackendError::capture_failed("request IDR: encoder is busy"));
    keyframe_due_ = true;
    // A later request replaces the epoch of one still waiting: requests 4 and 5 before the next
    // keyframe yield one keyframe, with epoch 5.
    pending_epoch_ = epoch;
    return {};
}

asio::awaitable<GameStreamBackendResult<void>> SyntheticCapture::reconfigure(GameStreamCaptureDemand demand) {
    ++reconfigure_calls_;
    // The mutex is taken only after the gate, so a waiting coroutine does not block the emit
    // methods. A stop that finished during the wait is then seen by the check below.
    co_await reconfigure_gate_.pass();
    std::lock_guard lock(mutex_);
    if (stopped_) co_return std::unexpected(already_stopped());
    // Encoded pictures have a fixed size, so a new size needs a new encoder. A change of fps alone
    // keeps the present one.
    if (demand.width != demand_.width || demand.height != demand_.height) encoder_.reset();
    demand_ = demand;
    co_return GameStreamBackendResult<void>{};
}

GameStreamBackendResult<bool> SyntheticCapture::set_display(std::uint32_t display_id) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::unexpected(already_stopped());
    // False means that nothing changed: the encoder stays and no keyframe is forced.
    if (display_ == display_id) return false;
    // The new stream begins with a keyframe, as a restarted capture's does.
    display_ = display_id;
    encoder_.reset();
    keyframe_due_ = true;
    return true;
}

asio::awaitable<GameStreamBackendResult<void>> SyntheticCapture::stop() {
    ++stop_calls_;
    // Until the gate opens the capture still accepts frames, so a test can act while a stop is in
    // progress.
    co_await stop_gate_.pass();
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Dropping the senders makes later emits answer `Closed`.
        video_.reset();
        audio_.reset();
    }
    // The failure is reported after the capture has really stopped, so a caller that gets this
    // error still has a capture that produces nothing more.
    if (fail_stop_) co_return std::unexpected(GameStreamBackendError::capture_failed("stop capture: display vanished"));
    co_return GameStreamBackendResult<void>{};
}

std::vector<std::uint64_t> SyntheticCapture::keyframe_requests() const {
    std::lock_guard lock(mutex_);
    return keyframe_requests_;
}

bool SyntheticCapture::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Adds the video and audio items still queued. It is 0 after a stop, because the senders it asks
// are gone.
std::size_t SyntheticCapture::backlog() const {
    std::lock_guard lock(mutex_);
    return (video_ ? video_->size() : 0) + (audio_ ? audio_->size() : 0);
}

GameStreamCaptureDemand SyntheticCapture::demand() const {
    std::lock_guard lock(mutex_);
    return demand_;
}

std::uint32_t SyntheticCapture::display() const {
    std::lock_guard lock(mutex_);
    return display_;
}

GameStreamCapabilities SyntheticGameStreamBackend::capabilities() const {
    return {.codecs = {GsVideoCodec::H264},
            .encoder_name = "synthetic H.264",
            .system_audio = options_.with_audio,
            .quality_control_v3 = false};
}

GameStreamBackendResult<GameStreamCaptureSession> SyntheticGameStreamBackend::start(
    const GameStreamCaptureDemand& demand, std::uint32_t display_id) {
    std::lock_guard lock(mutex_);
    // An injected failure is used up by one start, before the codec is even checked, so the
    // following start proceeds normally.
    if (start_failure_) {
        auto failure = std::move(*start_failure_);
        start_failure_.reset();
        return std::unexpected(std::move(failure));
    }
    if (demand.codec != GsVideoCodec::H264)
        return std::unexpected(GameStreamBackendError::unsupported_codec(demand.codec));
    auto [video_sender, video_receiver] = make_bounded_queue<GameStreamVideoFrame>(options_.video_queue_capacity);
    // Declared outside the block so that the queue ends outlive it. Without audio both stay empty,
    // and the session then has no audio receiver.
    std::optional<QueueSender<GameStreamAudioFrame>> audio_sender;
    std::optional<QueueReceiver<GameStreamAudioFrame>> audio_receiver;
    if (options_.with_audio) {
        auto [sender, receiver] = make_bounded_queue<GameStreamAudioFrame>(options_.audio_queue_capacity);
        audio_sender.emplace(std::move(sender));
        audio_receiver.emplace(std::move(receiver));
    }
    auto capture = std::make_shared<SyntheticCapture>(demand, std::move(video_sender), std::move(audio_sender));
    // Only an error matters here; whether the display differed from the initial one does not.
    if (auto moved = capture->set_display(display_id); !moved) return std::unexpected(std::move(moved.error()));
    // Stored before the pointer is moved into the lease. Failed starts return earlier, so `starts`
    // counts successful ones only.
    captures_.push_back(capture);
    return GameStreamCaptureSession{.lease = std::make_unique<SyntheticLease>(std::move(capture)),
                                    .video_frames = std::move(video_receiver),
                                    .audio_frames = std::move(audio_receiver)};
}

asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>> SyntheticGameStreamBackend::start_capture(
    GameStreamCaptureDemand demand) {
    // Display 0 stands for the default one, which `display_dimensions` gives the same size as
    // display 1.
    co_return start(demand, 0);
}

asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>>
SyntheticGameStreamBackend::start_capture_for_session(GameStreamSessionId, GameStreamCaptureDemand demand) {
    co_return start(demand, 0);
}

asio::awaitable<GameStreamBackendResult<GameStreamCaptureSession>>
SyntheticGameStreamBackend::start_capture_for_session_on_display(GameStreamSessionId, GameStreamCaptureDemand demand,
                                                                 GameStreamDisplayChoice display) {
    const auto size = display_dimensions(display.display_id);
    if (!size) co_return std::unexpected(size.error());
    // Refuses a choice whose size no longer matches: one made at 1920x1080 fails if the display
    // now reports 1280x720.
    if (display.width != size->first || display.height != size->second) {
        co_return std::unexpected(GameStreamBackendError::display_operation_failed(
            fmt::format("selected display changed before launch (expected {}x{}, now {}x{})", display.width,
                        display.height, size->first, size->second)));
    }
    co_return start(demand, display.display_id);
}

GameStreamBackendResult<void> SyntheticGameStreamBackend::dispatch_input(const GameStreamInputEvent&) {
    return {};
}

GameStreamBackendResult<void> SyntheticGameStreamBackend::dispatch_input_for_session(GameStreamSessionId,
                                                                                     const GameStreamInputEvent&) {
    return {};
}

GameStreamBackendResult<void> SyntheticGameStreamBackend::reset_input_for_session(GameStreamSessionId) {
    // Throws instead of returning an error, to exercise the caller's exception path. Unlike an
    // injected start failure, the flag is not cleared here.
    if (throw_on_input_reset_) throw std::runtime_error("injected input reset failure");
    return {};
}

GameStreamBackendResult<void> SyntheticGameStreamBackend::reset_all_input() {
    return {};
}

GameStreamBackendResult<std::vector<GameStreamDisplayMode>> SyntheticGameStreamBackend::display_modes() const {
    return std::vector{GameStreamDisplayMode{
        .width = options_.display_width, .height = options_.display_height, .refresh = 0, .current = true}};
}

GameStreamBackendResult<std::pair<std::uint32_t, std::uint32_t>> SyntheticGameStreamBackend::display_dimensions(
    std::uint32_t display_id) const {
    // Displays 0 and 1 share the configured size. Higher numbers must be listed in
    // `other_displays`, otherwise the lookup fails as an unknown display would.
    if (display_id <= 1) return std::pair{options_.display_width, options_.display_height};
    if (const auto other = options_.other_displays.find(display_id); other != options_.other_displays.end()) {
        return other->second;
    }
    return std::unexpected(
        GameStreamBackendError::capture_failed("read current display dimensions: native bridge returned -21004"));
}

GameStreamBackendResult<void> SyntheticGameStreamBackend::set_display_mode(GameStreamDisplayMode) {
    return std::unexpected(GameStreamBackendError::display_operation_failed("the synthetic display has one mode"));
}

// Holds one failure at a time; a second call before the next start replaces the first.
void SyntheticGameStreamBackend::fail_next_start(GameStreamBackendError error) {
    std::lock_guard lock(mutex_);
    start_failure_ = std::move(error);
}

// Null before the first successful start. The shared pointer keeps a capture readable after its
// lease is gone.
std::shared_ptr<SyntheticCapture> SyntheticGameStreamBackend::last_capture() const {
    std::lock_guard lock(mutex_);
    return captures_.empty() ? nullptr : captures_.back();
}

std::size_t SyntheticGameStreamBackend::starts() const {
    std::lock_guard lock(mutex_);
    return captures_.size();
}

}  // namespace lumaris::service::testing_support
