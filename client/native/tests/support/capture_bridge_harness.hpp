#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.hpp"
#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "macos/capture_health_breaker.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native::testing {

using namespace std::chrono_literals;

// Brings the process's capture-health breaker back to healthy with nothing in flight, whatever
// an earlier test left: orphans a transition, waits out the back-off on the test's timers and
// closes the breaker with a probe's usable frame.
inline bool heal_capture_health(platform::ManualTimerSource& timers) {
    auto& health = macos::process_capture_health();
    for (int round = 0; round < 3; ++round) {
        auto status = health.status();
        if (status.state == macos::CaptureHealthState::Healthy && !status.transition_in_flight) return true;
        if (status.transition_in_flight && !status.orphaned_transition) {
            health.report_failure(0, macos::capture_failure::kStartTimedOut, false);
            status = health.status();
        }
        timers.advance(std::chrono::milliseconds(status.remaining_ms) + 1ms);
        if (const auto probe = health.begin_start()) {
            health.report_usable_frame(probe);
            health.finish_transition(probe);
        }
    }
    const auto status = health.status();
    return status.state == macos::CaptureHealthState::Healthy && !status.transition_in_flight;
}

using service::testing_support::eventually;

// Waits until the samples handed to the live capture bridges so far have been through their
// capture queue, the encoder and back.
inline void settle_capture_queues(platform::Dispatch& dispatch) {
    for (const auto* label :
         {"com.kestrix.lumarisRemote.gamestream.capture", "com.kestrix.lumarisRemote.gamestream.video.encoder",
          "com.kestrix.lumarisRemote.gamestream.capture"}) {
        for (const auto& queue : dispatch.live_queues(label)) queue->drain();
    }
}

// Keeps copies of everything a capture bridge calls back with.
class CaptureRecorder {
public:
    struct State {
        std::int32_t state = 0;
        std::int32_t code = 0;
        std::string message;
        bool message_was_null = false;
    };
    struct Frame {
        LumarisGsCapturedVideoFrame record{};
        std::vector<std::uint8_t> bytes;
    };
    struct Audio {
        LumarisGsCapturedAudioFrame record{};
        std::vector<std::int16_t> samples;
    };

    static void on_frame(void* context, const LumarisGsCapturedVideoFrame* frame) {
        auto& self = *static_cast<CaptureRecorder*>(context);
        Frame copy{*frame, std::vector<std::uint8_t>(frame->data, frame->data + frame->length)};
        copy.record.data = nullptr;
        std::function<void()> hook;
        {
            std::lock_guard lock(self.mutex_);
            self.frames_.push_back(std::move(copy));
            hook = self.frame_hook_;
            self.changed_.notify_all();
        }
        if (hook) hook();
    }
    static void on_audio(void* context, const LumarisGsCapturedAudioFrame* frame) {
        auto& self = *static_cast<CaptureRecorder*>(context);
        Audio copy{*frame, std::vector<std::int16_t>(frame->samples, frame->samples + frame->sample_count)};
        copy.record.samples = nullptr;
        std::lock_guard lock(self.mutex_);
        self.audio_.push_back(std::move(copy));
        self.changed_.notify_all();
    }
    static void on_state(void* context, std::int32_t state, std::int32_t code, const char* message) {
        auto& self = *static_cast<CaptureRecorder*>(context);
        std::lock_guard lock(self.mutex_);
        self.states_.push_back({state, code, message != nullptr ? message : "", message == nullptr});
        self.changed_.notify_all();
    }

    // Runs on the bridge's capture queue after each recorded frame.
    void set_frame_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        frame_hook_ = std::move(hook);
    }

    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<Audio> audio() const {
        std::lock_guard lock(mutex_);
        return audio_;
    }
    std::optional<State> last_state() const {
        std::lock_guard lock(mutex_);
        if (states_.empty()) return std::nullopt;
        return states_.back();
    }

    bool wait_for_state(std::int32_t state, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::ranges::any_of(states_, [&](const State& seen) { return seen.state == state; });
        });
    }
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }
    bool wait_for_audio(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return audio_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
    std::vector<Frame> frames_;
    std::vector<Audio> audio_;
    std::function<void()> frame_hook_;
};

// One capture bridge on the recording platform (a synthetic 320 x 240 display), driven through
// its C interface.
class CaptureBridgeHarness {
public:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 240;

    CaptureBridgeHarness() {
        platform.displays->set_displays({{.id = 1, .bounds = {0, 0, kWidth, kHeight}, .pixels = {kWidth, kHeight}}}, 1);
    }
    ~CaptureBridgeHarness() { close(); }

    static LumarisGameStreamCaptureConfig config(std::int32_t codec = LUMARIS_GS_CODEC_H264) {
        return {sizeof(LumarisGameStreamCaptureConfig), 0, kWidth, kHeight, 60, 2000, 60 * 3600, 0, codec};
    }

    std::int32_t create(const LumarisGameStreamCaptureConfig& configuration) {
        std::int32_t error = 1;
        capture = lumaris_gs_capture_create(&configuration, &CaptureRecorder::on_frame, &CaptureRecorder::on_audio,
                                            &CaptureRecorder::on_state, &recorder, &error);
        return error;
    }

    // The newest stream, once it runs with its outputs in place.
    std::shared_ptr<platform::CaptureStream> running_stream() {
        std::shared_ptr<platform::CaptureStream> found;
        eventually([&] {
            const auto streams = platform.screen_capture->streams();
            if (streams.empty()) return false;
            found = streams.back();
            return found->running() && found->has_output(platform::StreamOutputType::Screen);
        });
        return found;
    }

    // Starts the capture and lets its first frame through.
    bool start_running() {
        if (lumaris_gs_capture_start(capture) != 0) return false;
        return deliver_frame() && recorder.wait_for_state(LUMARIS_GS_CAPTURE_RUNNING);
    }

    // One frame of the display through the encoder to the frame callback.
    bool deliver_frame() {
        const auto stream = running_stream();
        if (!stream) return false;
        const auto before = recorder.frames().size();
        return stream->emit_frame() && recorder.wait_for_frames(before + 1);
    }

    // Stops and destroys the capture, and waits for its stream's stop to complete.
    void close() {
        if (capture == nullptr) return;
        lumaris_gs_capture_stop(capture);
        eventually([&] {
            const auto state = lumaris_gs_capture_get_state(capture);
            return state == LUMARIS_GS_CAPTURE_STOPPED || state == LUMARIS_GS_CAPTURE_FAILED;
        });
        platform.screen_capture->release_hung();
        platform.compression->release_outputs();
        if (lumaris_gs_capture_destroy(capture) == 0) capture = nullptr;
        // The stream's stop ends its transition; an orphaned one stays for the next test to heal.
        eventually(
            [&] {
                const auto status = macos::process_capture_health().status();
                return !status.transition_in_flight || status.orphaned_transition;
            },
            2s);
    }

    RecordingPlatform platform;
    CaptureRecorder recorder;
    LumarisGsCapture* capture = nullptr;
};

}  // namespace lumaris::native::testing
