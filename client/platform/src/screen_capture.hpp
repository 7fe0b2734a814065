#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display_list.hpp"
#include "media_sample.hpp"
#include "monotonic_clock.hpp"
#include "pixel_conversion.hpp"
#include "serial_queue.hpp"
#include "system_audio.hpp"

// Screen capture as the system's capture framework offers it: shareable content, a content
// filter of one display, a stream configuration, and streams that deliver screen and audio
// sample buffers to outputs on the outputs' queues and tell a delegate when they stop by
// themselves. Frames come from a display list (the X screen, or a synthetic display that
// draws a moving picture), with the pointer drawn in when asked; audio comes from the system's
// audio (or is silence for tests). A display that goes away ends its streams with an error.
// Tests can make any completion fail, wait, hang or never come, and can hand streams samples of
// their own.
namespace lumaris::platform {

inline constexpr char kStreamErrorDomain[] = "SCStreamErrorDomain";
// The stream's display (or the system's audio) is no longer there to capture.
inline constexpr std::int64_t kStreamErrorNoCaptureSource = -3815;

struct CaptureError {
    std::string domain = kStreamErrorDomain;
    std::int64_t code = 0;
    std::string description;
};

struct CaptureDisplay {
    std::uint32_t id = 0;
    bool is_main = false;
    Rect bounds;
    PixelSize size;  // of the display's current mode
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
};

struct ContentFilter {
    std::uint32_t display_id = 0;
};

struct StreamConfiguration {
    std::uint32_t width = 0;  // 0: the display's own size
    std::uint32_t height = 0;
    std::chrono::nanoseconds minimum_frame_interval{0};
    std::uint32_t pixel_format = kPixelFormatNV12FullRange;
    std::uint32_t queue_depth = 3;
    bool scales_to_fit = false;
    bool shows_cursor = true;
    bool captures_audio = false;
    std::uint32_t sample_rate = 48'000;
    std::uint32_t channel_count = 2;
    bool excludes_current_process_audio = false;
    bool preserves_aspect_ratio = false;
    bool best_capture_resolution = false;
};

enum class StreamOutputType { Screen, Audio, Microphone };

class CaptureStream;

class CaptureStreamOutput {
public:
    virtual void did_output_sample(CaptureStream& stream, const SampleBuffer& sample, StreamOutputType type) = 0;

protected:
    ~CaptureStreamOutput() = default;
};

class CaptureStreamDelegate {
public:
    virtual void did_stop_with_error(CaptureStream& stream, const CaptureError& error) = 0;

protected:
    ~CaptureStreamDelegate() = default;
};

using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;
using ContentCompletion = std::function<void(std::expected<ShareableContent, CaptureError>)>;

// The calls whose outcome a test can choose.
enum class CaptureStep { ShareableContent, AddScreenOutput, AddAudioOutput, StartStream, StopStream };

struct CaptureFault {
    enum class Kind { Fail, Delay, Hang, Drop };

    static CaptureFault fail(CaptureError error) { return {Kind::Fail, std::move(error), {}}; }
    // Succeeds once `delay` has passed on the timer source.
    static CaptureFault delay(std::chrono::nanoseconds delay) { return {Kind::Delay, {}, delay}; }
    // Succeeds only when the test releases it.
    static CaptureFault hang() { return {Kind::Hang, {}, {}}; }
    // Never completes.
    static CaptureFault drop() { return {Kind::Drop, {}, {}}; }

    Kind kind = Kind::Fail;
    CaptureError error;
    std::chrono::nanoseconds wait{0};
};

class ScreenCapture;

class CaptureStream : public std::enable_shared_from_this<CaptureStream> {
public:
    // Outputs are held weakly; samples reach them on `queue`.
    std::optional<CaptureError> add_output(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                           std::shared_ptr<SerialQueue> queue);
    std::optional<CaptureError> remove_output(StreamOutputType type);
    void start(CaptureCompletion completion);
    void stop(CaptureCompletion completion);

    const ContentFilter& filter() const { return filter_; }
    const StreamConfiguration& configuration() const { return configuration_; }
    bool running() const;
    bool has_output(StreamOutputType type) const;

    // Reads the display and hands one frame to the screen output. False when the stream is not
    // running, has no screen output, or the display cannot be read.
    bool emit_frame();
    // Hands 20 ms of silence in the configured format to the audio output.
    bool emit_audio();
    // Hands the sample to the output of that type, whether or not the stream runs.
    bool deliver(SampleBuffer sample, StreamOutputType type);
    // The system ends the stream: it stops and its delegate is told why.
    void fail(CaptureError error);

private:
    friend class ScreenCapture;
    struct Output {
        std::weak_ptr<CaptureStreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
    };

    CaptureStream(std::shared_ptr<ScreenCapture> system, ContentFilter filter, StreamConfiguration configuration,
                  std::weak_ptr<CaptureStreamDelegate> delegate)
        : system_(std::move(system)),
          filter_(filter),
          configuration_(std::move(configuration)),
          delegate_(std::move(delegate)) {}

    void set_running(bool running);
    void pace(std::uint64_t run, StreamOutputType type, std::uint64_t previous_deadline_ns);
    // Whether the timer source delivers this output (audio does only without system audio).
    bool paced_output(StreamOutputType type) const;
    void start_system_audio(std::uint64_t run);

    const std::shared_ptr<ScreenCapture> system_;
    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<CaptureStreamDelegate> delegate_;
    mutable std::mutex mutex_;
    std::map<StreamOutputType, Output> outputs_;
    std::unique_ptr<SystemAudioCapture> audio_capture_;
    bool running_ = false;
    std::uint64_t run_ = 0;  // raised by every start and stop, so pacing of an earlier run ends
    PixelConverter converter_;
};

class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
public:
    struct Options {
        bool paced = true;  // running streams deliver frames and audio by themselves
        // Where audio comes from; none: paced silence.
        std::shared_ptr<SystemAudio> system_audio;
    };

    static std::shared_ptr<ScreenCapture> create(std::shared_ptr<DisplayList> displays,
                                                 std::shared_ptr<Dispatch> dispatch,
                                                 std::shared_ptr<MonotonicClock> clock, Options options);

    // The online displays. The completion runs on a queue of the capture system.
    void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only, ContentCompletion completion);
    std::shared_ptr<CaptureStream> create_stream(ContentFilter filter, StreamConfiguration configuration,
                                                 std::weak_ptr<CaptureStreamDelegate> delegate);

    // The next call of the step does what the fault says; faults of one step are used in order.
    void inject(CaptureStep step, CaptureFault fault);
    // Completes every hung completion as a success.
    void release_hung();
    // The streams created so far that are still alive, oldest first.
    std::vector<std::shared_ptr<CaptureStream>> streams() const;
    std::size_t calls(CaptureStep step) const;

private:
    friend class CaptureStream;

    ScreenCapture(std::shared_ptr<DisplayList> displays, std::shared_ptr<Dispatch> dispatch,
                  std::shared_ptr<MonotonicClock> clock, Options options);

    std::optional<CaptureFault> take_fault_locked(CaptureStep step);
    // Runs the completion of one call of the step on the callback queue, as its fault says.
    void complete(CaptureStep step, CaptureCompletion completion);
    // The error a synchronous call of the step answers.
    std::optional<CaptureError> answer(CaptureStep step);
    ShareableContent content() const;

    const std::shared_ptr<DisplayList> displays_;
    const std::shared_ptr<Dispatch> dispatch_;
    const std::shared_ptr<MonotonicClock> clock_;
    const Options options_;
    const std::shared_ptr<SerialQueue> callbacks_;
    mutable std::mutex mutex_;
    std::map<CaptureStep, std::deque<CaptureFault>> faults_;
    std::map<CaptureStep, std::size_t> calls_;
    std::vector<CaptureCompletion> hung_;
    std::vector<std::weak_ptr<CaptureStream>> streams_;
};

}  // namespace lumaris::platform
