/*
 * Feeds the registered outputs of a stream with screen frames and audio blocks while it runs. Each
 * start or stop raises the run number; work scheduled under an older number sees the difference
 * and ends by itself. For paced kinds, pace sets a timer that emits one sample and calls pace
 * again, while system audio, when configured, pushes its own blocks. Both paths end in deliver,
 * which hands the sample to the output's own queue. mutex_ guards the outputs, the running flag,
 * the run number and the audio capture, and is not held while samples are made.
 */
#include "cursor_overlay.hpp"
#include "pixel_conversion.hpp"
#include "screen_capture.hpp"

namespace lumaris::platform {
namespace {

// Integer division gives 16,666,666 ns. Used when the configuration sets no positive minimum
// interval.
constexpr std::chrono::nanoseconds kDefaultFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
// Both the pace of silent audio blocks and their length come from this value, so the blocks join
// without gaps.
constexpr std::chrono::milliseconds kAudioInterval{20};

}  // namespace

std::optional<CaptureError> CaptureStream::add_output(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                                      std::shared_ptr<SerialQueue> queue) {
    const auto step = type == StreamOutputType::Audio ? CaptureStep::AddAudioOutput : CaptureStep::AddScreenOutput;
    if (auto error = system_->answer(step)) return error;
    if (type == StreamOutputType::Audio && system_->options_.system_audio) {
        if (auto reason = system_->options_.system_audio->unavailable_reason()) {
            return CaptureError{kStreamErrorDomain, kStreamErrorNoCaptureSource, std::move(*reason)};
        }
    }
    bool start_pacing = false;
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        // Must be read before the output is stored, or the type would always be found. Replacing
        // an existing output starts no second timer chain, because the first one serves the new
        // output too.
        start_pacing = running_ && !outputs_.contains(type);
        run = run_;
        outputs_[type] = Output{std::move(output), std::move(queue)};
    }
    // The present time counts as the previous deadline, so the first sample comes one interval
    // from now.
    if (start_pacing && paced_output(type)) pace(run, type, system_->clock_->now_ns());
    return std::nullopt;
}

std::optional<CaptureError> CaptureStream::remove_output(StreamOutputType type) {
    std::lock_guard lock(mutex_);
    // Erasing is enough to stop a paced output: its next timer finds the type gone and doesn't
    // schedule another. Samples already queued for it are still delivered.
    if (outputs_.erase(type) == 0) return CaptureError{kStreamErrorDomain, -3812, "The stream output was not found"};
    return std::nullopt;
}

void CaptureStream::start(CaptureCompletion completion) {
    system_->complete(CaptureStep::StartStream, [self = shared_from_this(), completion = std::move(completion)](
                                                    std::optional<CaptureError> error) {
        // The state changes before the completion runs, so the caller already sees the stream
        // running there. On an error the state stays as it was.
        if (!error) self->set_running(true);
        completion(std::move(error));
    });
}

void CaptureStream::stop(CaptureCompletion completion) {
    system_->complete(CaptureStep::StopStream, [self = shared_from_this(),
                                                completion = std::move(completion)](std::optional<CaptureError> error) {
        if (!error) self->set_running(false);
        completion(std::move(error));
    });
}

bool CaptureStream::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool CaptureStream::has_output(StreamOutputType type) const {
    std::lock_guard lock(mutex_);
    return outputs_.contains(type);
}

void CaptureStream::set_running(bool running) {
    std::uint64_t run = 0;
    std::unique_ptr<SystemAudioCapture> stopped_audio;
    {
        std::lock_guard lock(mutex_);
        running_ = running;
        run = ++run_;
        // Moved out under the lock but destroyed after it, so that ending a capture never happens
        // with mutex_ held. A start on a running stream ends the old capture this way as well.
        stopped_audio = std::move(audio_capture_);
    }
    stopped_audio.reset();
    if (!running) return;
    const auto now = system_->clock_->now_ns();
    pace(run, StreamOutputType::Screen, now);
    if (!configuration_.captures_audio) return;
    if (paced_output(StreamOutputType::Audio)) {
        pace(run, StreamOutputType::Audio, now);
    } else {
        start_system_audio(run);
    }
}

bool CaptureStream::paced_output(StreamOutputType type) const {
    // Screen frames are always timer-driven; audio is only when no system audio source is
    // configured, and then the blocks are silence.
    return type != StreamOutputType::Audio || !system_->options_.system_audio;
}

// Blocks reach the audio output by way of the callback queue, so that the stream is never
// released on a thread of the audio capture itself.
void CaptureStream::start_system_audio(std::uint64_t run) {
    auto sink = [weak = weak_from_this(), queue = system_->callbacks_, run](AudioSample sample) {
        queue->async([weak, run, sample = std::move(sample)]() mutable {
            // The weak pointer keeps a queued block from prolonging the stream's life. The run
            // check then discards blocks that were still queued when the stream stopped or
            // restarted.
            const auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->running_ || self->run_ != run) return;
            }
            // Stamped with the system's clock on arrival, the same clock that stamps the frames,
            // so that both can be compared.
            sample.presentation_time = MediaTime::from_ns(self->system_->clock_->now_ns());
            self->deliver(std::move(sample), StreamOutputType::Audio);
        });
    };
    auto capture =
        system_->options_.system_audio->start(configuration_.sample_rate, configuration_.channel_count, sink);
    if (!capture) {
        // A capture that can't start shows up as one unreadable sample, not as an error from
        // start. It goes through the sink and so obeys the same queue and run checks as real
        // blocks.
        sink(unreadable_audio_sample(
            AudioFormat{.sample_rate = double(configuration_.sample_rate), .channels = configuration_.channel_count}));
        return;
    }
    // Declared after the capture, so the lock is released first when both go out of scope.
    std::lock_guard lock(mutex_);
    // A stop that came meanwhile wins: the capture then ends here, once the lock is released.
    if (running_ && run_ == run) audio_capture_ = std::move(*capture);
}

// Delivers a frame or audio block at every deadline while the run lasts, each deadline one
// interval after the one before, as a display refreshes: the time deliveries take never shifts
// the cadence, a late delivery goes at once, and deadlines missed entirely are skipped.
void CaptureStream::pace(std::uint64_t run, StreamOutputType type, std::uint64_t previous_deadline_ns) {
    if (!system_->options_.paced) return;
    const auto interval = type == StreamOutputType::Audio                     ? std::chrono::nanoseconds(kAudioInterval)
                          : configuration_.minimum_frame_interval.count() > 0 ? configuration_.minimum_frame_interval
                                                                              : kDefaultFrameInterval;
    const auto step = static_cast<std::uint64_t>(interval.count());
    const auto now = system_->clock_->now_ns();
    auto deadline = previous_deadline_ns + step;
    // Whole missed intervals are skipped by rounding down. With a 20 ms step, a previous deadline
    // of 100 ms and the time at 165 ms, the deadline moves from 120 to 160 ms and the delay is 0;
    // the one after it is 180 ms.
    if (now > deadline) deadline += (now - deadline) / step * step;
    const auto delay = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
    system_->dispatch_->timers().schedule(delay, [weak = weak_from_this(), run, type, deadline] {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->running_ || self->run_ != run || !self->outputs_.contains(type)) return;
        }
        if (type == StreamOutputType::Audio) {
            self->emit_audio();
        } else {
            self->emit_frame();
        }
        // Passes on the deadline and not the current time, which is what keeps lateness from
        // adding up. If the emit ended the stream, the timer set here finds the run over and
        // stops.
        self->pace(run, type, deadline);
    });
}

bool CaptureStream::emit_frame() {
    if (!running() || !has_output(StreamOutputType::Screen)) return false;
    auto& displays = *system_->displays_;
    // A display id of 0 in the filter stands for the main display, looked up anew for each frame.
    const auto display = filter_.display_id != 0 ? filter_.display_id : displays.main_display();
    auto image = displays.create_image(display);
    if (!image) {
        // A display that went away ends the stream, as the system's capture does.
        if (!displays.is_online(display)) {
            fail(CaptureError{kStreamErrorDomain, kStreamErrorNoCaptureSource,
                              "The display being captured is no longer available"});
        }
        return false;
    }
    if (configuration_.shows_cursor) {
        // Drawn before the conversion, at the display image's own size, so the cursor is scaled
        // along with the picture.
        if (const auto cursor = displays.cursor_image()) draw_cursor(*image, *cursor, displays.bounds(display));
    }
    // Each side falls back on its own: a width of 1280 and a height of 0 on a 1920x1080 image ask
    // for 1280x1080.
    const auto width = configuration_.width != 0 ? configuration_.width : image->width;
    const auto height = configuration_.height != 0 ? configuration_.height : image->height;
    auto pixels =
        converter_.convert(*image, width, height, configuration_.pixel_format, configuration_.preserves_aspect_ratio);
    if (!pixels) return false;
    ScreenSample sample;
    sample.frame_status = frame_status::kComplete;
    sample.image = std::make_shared<const PixelBuffer>(std::move(*pixels));
    sample.presentation_time = MediaTime::from_ns(system_->clock_->now_ns());
    return deliver(std::move(sample), StreamOutputType::Screen);
}

bool CaptureStream::emit_audio() {
    if (!running() || !has_output(StreamOutputType::Audio)) return false;
    const auto rate = configuration_.sample_rate;
    AudioSample sample;
    sample.presentation_time = MediaTime::from_ns(system_->clock_->now_ns());
    sample.format = AudioFormat{.sample_rate = double(rate), .channels = configuration_.channel_count};
    // At 48,000 Hz this is 48,000 * 20 / 1000 = 960 frames. Each channel gets its own zero-filled
    // buffer of that many floats, which is silence.
    sample.frame_count = static_cast<std::uint32_t>(rate * kAudioInterval.count() / 1000);
    sample.buffers.assign(configuration_.channel_count, std::vector<std::uint8_t>(sample.frame_count * sizeof(float)));
    return deliver(std::move(sample), StreamOutputType::Audio);
}

bool CaptureStream::deliver(SampleBuffer sample, StreamOutputType type) {
    Output output;
    {
        std::lock_guard lock(mutex_);
        const auto found = outputs_.find(type);
        if (found == outputs_.end()) return false;
        // The output is copied so that its queue is used without the lock, and a removal meanwhile
        // can't invalidate it.
        output = found->second;
    }
    output.queue->async([output = output.output, self = shared_from_this(), sample = std::move(sample), type] {
        // The receiver is looked up only when the queue gets to the sample; if it is gone by then,
        // the sample is dropped. So a true result means queued, not received.
        if (const auto receiver = output.lock()) receiver->did_output_sample(*self, sample, type);
    });
    return true;
}

void CaptureStream::fail(CaptureError error) {
    // The run ends before the delegate is told, so it finds the stream already stopped unless
    // something has started it again.
    set_running(false);
    system_->callbacks_->async([self = shared_from_this(), error = std::move(error)] {
        if (const auto delegate = self->delegate_.lock()) delegate->did_stop_with_error(*self, error);
    });
}

}  // namespace lumaris::platform
