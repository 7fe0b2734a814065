#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/bounded_queue.hpp"
#include "gamestream_backend.hpp"
#include "h264_test_codec.hpp"
#include "test_gate.hpp"

// A GameStream backend for tests: one synthetic display whose picture is encoded with libx264,
// and 48 kHz stereo PCM of a test tone. Tests drive each capture in place of the platform's
// callback threads (from any thread) and inject failures.
namespace lumaris::service::testing_support {

struct SyntheticCaptureOptions {
    std::size_t video_queue_capacity = 2;
    std::size_t audio_queue_capacity = 4;
    bool with_audio = true;
    // The main display, reached as 0 and as 1.
    std::uint32_t display_width = 320;
    std::uint32_t display_height = 240;
    // Further displays by id, with their sizes; any other id has no size.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> other_displays;
};

class SyntheticCapture {
public:
    SyntheticCapture(const GameStreamCaptureDemand& demand, QueueSender<GameStreamVideoFrame> video,
                     std::optional<QueueSender<GameStreamAudioFrame>> audio);

    // Encodes the next picture and offers it without waiting: a keyframe for the first picture
    // and after a keyframe request, stamped with the request's epoch.
    QueueSendResult emit_video();
    // Offers these bytes as the next access unit, a keyframe exactly when one is due, as a
    // capture whose encoder output a test makes up itself.
    QueueSendResult emit_access_unit(SharedBytes data, std::uint64_t timestamp_us);
    QueueSendResult offer_video(GameStreamVideoFrame frame);
    // `frames` stereo sample frames of the test tone.
    QueueSendResult emit_audio(std::size_t frames, std::uint64_t timestamp_us);
    QueueSendResult offer_audio(GameStreamAudioFrame frame);

    // What the lease does.
    GameStreamBackendResult<void> request_idr(std::uint64_t epoch);
    boost::asio::awaitable<GameStreamBackendResult<void>> reconfigure(GameStreamCaptureDemand demand);
    // Whether the capture moved.
    GameStreamBackendResult<bool> set_display(std::uint32_t display_id);
    boost::asio::awaitable<GameStreamBackendResult<void>> stop();

    // Failure injection and observation.
    void refuse_keyframe_requests(bool refuse) { refuse_idr_ = refuse; }
    void fail_stop(bool fail) { fail_stop_ = fail; }
    // `stop` waits until `release_stop`.
    void hold_stop() { stop_gate_.close(); }
    void release_stop() { stop_gate_.open(); }
    // `reconfigure` waits until `release_reconfigure`.
    void hold_reconfigure() { reconfigure_gate_.close(); }
    void release_reconfigure() { reconfigure_gate_.open(); }
    std::size_t reconfigure_calls() const { return reconfigure_calls_; }
    std::vector<std::uint64_t> keyframe_requests() const;
    std::size_t stop_calls() const { return stop_calls_; }
    bool stopped() const;
    GameStreamCaptureDemand demand() const;
    std::uint32_t display() const;
    // Frames and blocks offered but not yet taken by the capture runtime.
    std::size_t backlog() const;

private:
    QueueSendResult offer_encoded(SharedBytes data, std::uint64_t timestamp_us, bool keyframe);

    mutable std::mutex mutex_;
    GameStreamCaptureDemand demand_;
    std::uint32_t display_ = 0;
    std::optional<QueueSender<GameStreamVideoFrame>> video_;
    std::optional<QueueSender<GameStreamAudioFrame>> audio_;
    std::unique_ptr<SyntheticH264Encoder> encoder_;
    bool keyframe_due_ = true;
    std::optional<std::uint64_t> pending_epoch_;
    std::vector<std::uint64_t> keyframe_requests_;
    std::uint64_t next_frame_ = 0;
    std::uint64_t audio_phase_ = 0;
    bool stopped_ = false;
    std::atomic<bool> refuse_idr_ = false;
    std::atomic<bool> fail_stop_ = false;
    std::atomic<std::size_t> stop_calls_ = 0;
    std::atomic<std::size_t> reconfigure_calls_ = 0;
    TestGate stop_gate_;
    TestGate reconfigure_gate_;
};

class SyntheticGameStreamBackend final : public GameStreamBackend {
public:
    explicit SyntheticGameStreamBackend(SyntheticCaptureOptions options = {}) : options_(options) {}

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

    // The next start fails with this error.
    void fail_next_start(GameStreamBackendError error);
    std::shared_ptr<SyntheticCapture> last_capture() const;
    std::size_t starts() const;
    // Releasing a session's input throws, as a platform call that dies would.
    void throw_on_input_reset(bool fail) { throw_on_input_reset_ = fail; }

private:
    GameStreamBackendResult<GameStreamCaptureSession> start(const GameStreamCaptureDemand& demand,
                                                            std::uint32_t display_id);

    SyntheticCaptureOptions options_;
    mutable std::mutex mutex_;
    std::optional<GameStreamBackendError> start_failure_;
    std::vector<std::shared_ptr<SyntheticCapture>> captures_;
    std::atomic<bool> throw_on_input_reset_ = false;
};

}  // namespace lumaris::service::testing_support
