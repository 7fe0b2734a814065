#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "platform_services.hpp"
#include "vt_encoder.hpp"

namespace lumaris::native::macos {

struct CaptureCallbacks {
    LumarisGsFrameCallback frame = nullptr;
    LumarisGsAudioCallback audio = nullptr;
    LumarisGsStateCallback state = nullptr;
    void* context = nullptr;
};

// Stream errors that mean WindowServer stopped serving capture.
bool LumarisIsWindowServerCaptureFailure(const platform::CaptureError& error);
// A capture error's code when it has one that fits 32 bits, else the fallback.
std::int32_t capture_error_code(const platform::CaptureError& error, std::int32_t fallback);
std::string capture_error_description(const platform::CaptureError& error, const char* fallback);

// One capture stream of one display for the GameStream host, with the encoder of its frames and
// its system-audio output. Every start, stop, failure and unexpected end raises the generation,
// so queued work of an earlier one does nothing; starts and stops run as transitions of the
// process's capture-health breaker. The bridge is started once: a terminal state schedules the
// encoder's destruction, after which only destruction is left.
//
// Threads: the public methods may be called from any thread (reconfigure and prepare_for_destroy,
// which wait, not from the bridge's own capture, audio and encoder queues). State changes, screen
// samples, frame completions and the frame and state callbacks run on the capture queue; audio
// on the audio queue; the encoder is touched only on the encoder queue; streams are made and
// stopped on the lifecycle queue and stripped of their outputs on the cleanup queue. One mutex
// guards every field; it is never held while calling out.
class LumarisGameStreamCaptureBridge final : public std::enable_shared_from_this<LumarisGameStreamCaptureBridge>,
                                             public platform::CaptureStreamOutput,
                                             public platform::CaptureStreamDelegate {
public:
    // `config` has been validated and normalised (struct_size 36, a codec).
    static std::shared_ptr<LumarisGameStreamCaptureBridge> create(
        const LumarisGameStreamCaptureConfig& config, CaptureCallbacks callbacks,
        std::shared_ptr<const platform::PlatformServices> platform);

    std::int32_t start();
    std::int32_t stop();
    std::int32_t request_idr_for_recovery_epoch(std::uint64_t epoch);
    std::int32_t request_transport_refresh();
    std::int32_t mark_transition_timeout(std::int32_t kind);
    std::int32_t reconfigure(const LumarisGameStreamCaptureConfig& config);
    std::int32_t capture_state();
    // After 0 no callback is invoked any more.
    std::int32_t prepare_for_destroy();

    void did_output_sample(platform::CaptureStream& stream, const platform::SampleBuffer& sample,
                           platform::StreamOutputType type) override;
    void did_stop_with_error(platform::CaptureStream& stream, const platform::CaptureError& error) override;

private:
    struct EncoderDeleter {
        void operator()(LumarisVTEncoder* encoder) const { lumaris_vt_encoder_destroy(encoder); }
    };
    // One screen sample on its way through the encoder.
    struct EncodeWork {
        std::uint64_t generation = 0;
        std::uint64_t token = 0;
        std::shared_ptr<const platform::PixelBuffer> buffer;
        std::shared_ptr<platform::CaptureStream> stream;
        std::uint64_t timestamp_us = 0;
        std::uint64_t requested_epoch = 0;
        LumarisGameStreamCaptureConfig config{};
        bool recreate_encoder = false;
        bool force_keyframe = false;
    };
    struct EncodedFrame;

    LumarisGameStreamCaptureBridge(const LumarisGameStreamCaptureConfig& config, CaptureCallbacks callbacks,
                                   std::shared_ptr<const platform::PlatformServices> platform);

    bool is_on_own_queue() const;
    bool is_current_generation(std::uint64_t generation);
    // Sets the state and reports it; with a generation, only while it is still current.
    bool emit_state_on_queue(std::int32_t state, std::int32_t code, const std::string& message,
                             std::optional<std::uint64_t> generation = std::nullopt);
    void count_dropped_frame();
    std::uint64_t now_us() const;

    // Start path (gamestream_capture_bridge.cpp).
    void begin_start_on_queue(std::uint64_t generation);
    void acquire_start_token_on_queue(std::uint64_t generation);
    void continue_start_on_queue(std::uint64_t generation, std::uint64_t token,
                                 const std::expected<platform::ShareableContent, platform::CaptureError>& content);
    std::optional<platform::CaptureDisplay> display_from_content(const platform::ShareableContent& content);
    std::int32_t create_encoder_for_config(const LumarisGameStreamCaptureConfig& config);
    platform::StreamConfiguration stream_configuration_on_queue();
    void install_stream_on_queue(const platform::CaptureDisplay& display, std::uint64_t generation,
                                 std::uint64_t health_token);
    void install_stream_on_lifecycle_queue(const platform::CaptureDisplay& display, std::uint64_t generation,
                                           std::uint64_t health_token,
                                           const platform::StreamConfiguration& configuration);

    // Terminal path (gamestream_capture_bridge_stop.cpp).
    void fail_on_queue(std::int32_t code, const std::string& message);
    void detach_stream_on_queue(std::int32_t state, std::int32_t code, const std::string& message);
    void finish_terminal_state_on_queue(std::int32_t state, std::int32_t code, const std::string& message);
    void schedule_encoder_destroy_on_queue();
    void stop_detached_stream_on_queue(std::shared_ptr<platform::CaptureStream> stream, std::uint64_t existing_token,
                                       std::uint32_t attempt);
    void mark_stop_token_timed_out_if_current(std::uint64_t token);
    void handle_stream_stop_on_queue(const std::shared_ptr<platform::CaptureStream>& stream,
                                     const platform::CaptureError& error);

    // Media path (gamestream_capture_bridge_video.cpp, gamestream_capture_bridge_audio.cpp).
    void process_screen_sample_on_queue(const std::shared_ptr<platform::CaptureStream>& stream,
                                        const platform::ScreenSample& sample);
    std::optional<std::uint64_t> timestamp_microseconds_for_sample(const platform::MediaTime& time) const;
    void check_encoder_watchdog_on_queue(std::uint64_t generation, std::uint64_t token);
    void encode_on_queue(const EncodeWork& work);
    void complete_encoded_frame_on_queue(const EncodeWork& work, std::shared_ptr<EncodedFrame> encoded,
                                         std::int32_t status, std::uint64_t encode_start, std::uint64_t encode_end);
    void process_audio_sample_buffer(platform::CaptureStream& stream, const platform::AudioSample& sample);
    void schedule_audio_failure_for_stream(platform::CaptureStream& stream, const std::string& message,
                                           std::int32_t code);

    const std::shared_ptr<const platform::PlatformServices> platform_;
    const std::shared_ptr<platform::SerialQueue> capture_queue_;
    const std::shared_ptr<platform::SerialQueue> audio_queue_;
    const std::shared_ptr<platform::SerialQueue> encoder_queue_;
    const std::shared_ptr<platform::SerialQueue> lifecycle_queue_;
    const std::shared_ptr<platform::SerialQueue> cleanup_queue_;

    std::unique_ptr<LumarisVTEncoder, EncoderDeleter> encoder_;  // encoder queue only

    std::mutex mutex_;
    LumarisGameStreamCaptureConfig config_;
    CaptureCallbacks callbacks_;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::int32_t state_ = LUMARIS_GS_CAPTURE_IDLE;
    std::uint64_t generation_ = 0;
    std::uint64_t health_token_ = 0;
    std::uint64_t stop_token_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint64_t audio_sequence_ = 0;
    std::uint64_t pending_recovery_epoch_ = 0;
    std::uint64_t last_acknowledged_recovery_epoch_ = 0;
    std::uint64_t reconfigure_token_ = 0;
    std::uint64_t encoder_work_token_ = 0;
    std::uint32_t dropped_since_last_frame_ = 0;
    bool force_initial_idr_ = true;
    bool audio_output_enabled_ = false;
    bool callbacks_enabled_ = true;
    bool encoder_in_flight_ = false;
    bool encoder_control_pending_ = false;
    bool encoder_destroy_scheduled_ = false;
};

// The next value of a token counter, skipping 0.
inline std::uint64_t next_token(std::uint64_t token) {
    return token == UINT64_MAX ? 1 : token + 1;
}

}  // namespace lumaris::native::macos
