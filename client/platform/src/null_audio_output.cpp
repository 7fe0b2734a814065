/*
 * Simulates playback with timers instead of a sound device. schedule() queues a frame count with
 * its completion, and once the engine runs and play() was called, advance() arms a timer for the
 * head of the queue. Its callback counts the buffer, arms the next one and then reports
 * completion. Stopping, resetting or destroying the player empties the queue at once and still
 * runs the dropped completions, without counting their frames. One mutex guards the state shared
 * with the timers.
 */
#include "null_audio_output.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace lumaris::platform {
namespace {

// The player's state is shared with its timers, which may fire after the player is gone.
struct NullPlayback {
    struct Entry {
        std::uint32_t frames = 0;
        AudioPlayer::Completion completion;
    };

    std::mutex mutex;
    bool running = false;
    bool playing = false;
    bool timing = false;         // a timer runs for the head of the queue
    std::uint64_t timeline = 0;  // moves on whenever that timer's result must be ignored
    std::deque<Entry> queue;
};

class NullAudioPlayer final : public AudioPlayer {
public:
    NullAudioPlayer(std::shared_ptr<TimerSource> timers, std::shared_ptr<NullAudioOutput::Counters> counters,
                    std::uint32_t sample_rate)
        : timers_(std::move(timers)), counters_(std::move(counters)), sample_rate_(sample_rate) {}

    ~NullAudioPlayer() override { complete(drop()); }

    std::expected<void, std::string> start_engine() override {
        const std::scoped_lock lock(state_->mutex);
        state_->running = true;
        return {};
    }

    bool engine_running() const override {
        const std::scoped_lock lock(state_->mutex);
        return state_->running;
    }

    void stop_engine() override {
        auto dropped = drop();
        {
            const std::scoped_lock lock(state_->mutex);
            state_->running = false;
        }
        // Completions run after the lock is released, since they may call back into this player
        // and the mutex is not recursive.
        complete(std::move(dropped));
    }

    std::expected<void, std::string> play() override {
        const std::scoped_lock lock(state_->mutex);
        if (!state_->running) return std::unexpected("the audio engine is not running");
        state_->playing = true;
        // Starts on whatever was scheduled earlier; while a timer already runs for the head,
        // another play() arms nothing.
        advance(state_, timers_, counters_, sample_rate_);
        return {};
    }

    bool playing() const override {
        const std::scoped_lock lock(state_->mutex);
        return state_->playing;
    }

    std::expected<void, std::string> stop_and_reset() override {
        complete(drop());
        return {};
    }

    std::expected<void, std::string> schedule(PcmBuffer buffer, Completion completion) override {
        const std::scoped_lock lock(state_->mutex);
        // Only the frame count is kept, as the samples are never heard. Entries wait here while
        // the engine or playback is stopped.
        state_->queue.push_back({buffer.frame_count, std::move(completion)});
        advance(state_, timers_, counters_, sample_rate_);
        return {};
    }

private:
    // With the lock held: the head of the queue plays for its duration, then the next one.
    static void advance(const std::shared_ptr<NullPlayback>& state, const std::shared_ptr<TimerSource>& timers,
                        const std::shared_ptr<NullAudioOutput::Counters>& counters, std::uint32_t sample_rate) {
        // Callers may invoke this after any change: an extra call finds timing set, or nothing to
        // play, and leaves.
        if (!state->running || !state->playing || state->timing || state->queue.empty()) return;
        state->timing = true;
        const auto timeline = state->timeline;
        // Multiplying before dividing keeps the precision: 480 frames at 48000 Hz give
        // 480,000,000,000 / 48000 = 10,000,000 ns, or 10 ms. Even the largest 32-bit frame count,
        // about 4.3e18 ns, fits a signed 64-bit count.
        const auto duration = std::chrono::nanoseconds(std::chrono::seconds(state->queue.front().frames)) / sample_rate;
        // Held weakly both: pending timers must not keep their source alive.
        timers->schedule(duration, [weak = std::weak_ptr(state), weak_timers = std::weak_ptr(timers), counters,
                                    sample_rate, timeline] {
            const auto playback = weak.lock();
            const auto timers = weak_timers.lock();
            if (!playback || !timers) return;
            Completion completion;
            {
                const std::scoped_lock lock(playback->mutex);
                // After drop() this timer's entry is gone, and going on would pop a newer entry or
                // an empty queue. When the numbers match, the head is still this timer's entry, as
                // only this callback and drop() remove entries.
                if (playback->timeline != timeline) return;
                auto played = std::move(playback->queue.front());
                playback->queue.pop_front();
                playback->timing = false;
                counters->frames += played.frames;
                ++counters->buffers;
                completion = std::move(played.completion);
                // Arms the next buffer before the completion runs, so playback does not wait for
                // the caller's code.
                advance(playback, timers, counters, sample_rate);
            }
            if (completion) completion();
        });
    }

    // Stops playing and takes everything scheduled; a running timer finds its timeline gone.
    std::deque<NullPlayback::Entry> drop() {
        const std::scoped_lock lock(state_->mutex);
        state_->playing = false;
        state_->timing = false;
        ++state_->timeline;
        return std::exchange(state_->queue, {});
    }

    static void complete(std::deque<NullPlayback::Entry> dropped) {
        for (auto& entry : dropped) {
            if (entry.completion) entry.completion();
        }
    }

    const std::shared_ptr<TimerSource> timers_;
    const std::shared_ptr<NullAudioOutput::Counters> counters_;
    const std::uint32_t sample_rate_;
    const std::shared_ptr<NullPlayback> state_ = std::make_shared<NullPlayback>();
};

}  // namespace

std::string NullAudioOutput::description() const {
    return reason_.empty() ? "null audio output" : "null audio output (" + reason_ + ")";
}

std::unique_ptr<AudioPlayer> NullAudioOutput::make_player(std::uint32_t sample_rate, std::uint32_t) {
    // A rate of 0 would make advance() divide by zero, so it becomes 1. Channels are ignored
    // because duration depends on frames alone.
    return std::make_unique<NullAudioPlayer>(timers_, counters_, std::max<std::uint32_t>(sample_rate, 1));
}

}  // namespace lumaris::platform
