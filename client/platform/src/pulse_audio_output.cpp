/*
 * Plays PCM buffers through a PulseAudio stream and reports each one as finished. Starting the
 * engine opens a connection, a corked stream and a timer; `play` uncorks the stream, and
 * `schedule` writes a buffer and queues its completion with the stream index at which it ends. The
 * timer keeps asking for the server's read index, and the answer completes the entries it has
 * passed. Stopping or resetting completes what is still queued. The stream and the queue are
 * shared between the calling threads and the loop thread under the connection's lock.
 */
#include "pulse_audio_output.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <deque>

#include "null_audio_output.hpp"
#include "pulse_connection.hpp"

namespace lumaris::platform {
namespace {

// How often the player asks the server how far it has played.
constexpr pa_usec_t kProgressIntervalUs = 10'000;
constexpr std::uint32_t kTargetMilliseconds = 200;

// One playback stream on one connection. Every buffer is written at once; it counts as played
// once the server's read index has passed its end, which the loop thread checks every 10 ms. A
// reset replaces the stream, so that indexes of a stream always start at 0.
class PulseAudioPlayer final : public AudioPlayer {
public:
    PulseAudioPlayer(std::chrono::milliseconds limit, std::uint32_t sample_rate, std::uint32_t channels)
        : limit_(limit), spec_{PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)} {}

    // Needed because the timer and the stream's callbacks hold a bare pointer to this object;
    // completions still pending run from here.
    ~PulseAudioPlayer() override { stop_engine(); }

    std::expected<void, std::string> start_engine() override {
        if (connection_) return {};
        auto connection = PulseConnection::open(limit_);
        if (!connection) return std::unexpected(connection.error());
        connection_ = std::move(*connection);
        std::deque<Entry> dropped;
        const PulseConnection::Lock lock(*connection_);
        if (auto opened = open_stream(dropped); !opened) {
            close_stream(dropped);
            connection_.reset();
            return opened;
        }
        auto* api = connection_->api();
        timeval when{};
        progress_ =
            api->time_new(api, pa_timeval_add(pa_gettimeofday(&when), kProgressIntervalUs), on_progress_timer, this);
        return {};
    }

    bool engine_running() const override { return connection_ != nullptr; }

    void stop_engine() override {
        if (!connection_) return;
        std::deque<Entry> dropped;
        {
            // The timer and the stream live on the connection's loop and context, so they are
            // released, under its lock, before the connection goes.
            const PulseConnection::Lock lock(*connection_);
            if (progress_ != nullptr) connection_->api()->time_free(progress_);
            progress_ = nullptr;
            close_stream(dropped);
        }
        connection_.reset();
        // Runs last, without the lock and with `connection_` already null, so a completion that
        // asks sees a stopped engine.
        complete(dropped);
    }

    std::expected<void, std::string> play() override {
        if (!connection_) return std::unexpected("the audio engine is not running");
        const PulseConnection::Lock lock(*connection_);
        if (playing_) return {};
        if (auto* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
        playing_ = true;
        return {};
    }

    bool playing() const override { return playing_; }

    std::expected<void, std::string> stop_and_reset() override {
        if (!connection_) return {};
        std::deque<Entry> dropped;
        std::expected<void, std::string> reopened;
        {
            // The old entries are moved out before the new stream restarts the indexes at 0;
            // otherwise their ends would be compared with the wrong stream. The new stream is
            // corked, so playback needs another `play`. If it can't be opened, the connection
            // stays, `engine_running` still answers true and `schedule` reports the missing
            // stream.
            const PulseConnection::Lock lock(*connection_);
            close_stream(dropped);
            reopened = open_stream(dropped);
        }
        complete(dropped);
        return reopened;
    }

    std::expected<void, std::string> schedule(PcmBuffer buffer, Completion completion) override {
        if (!connection_) return std::unexpected("the audio engine is not running");
        const PulseConnection::Lock lock(*connection_);
        if (stream_ == nullptr) return std::unexpected("the playback stream is gone");
        const auto bytes = buffer.samples.size() * sizeof(float);
        // With no free callback given, PulseAudio copies the samples, so `buffer` may go when this
        // returns. On failure nothing is queued and the completion is not called; the caller has
        // only the error.
        if (pa_stream_write(stream_, buffer.samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return std::unexpected(std::string(pa_strerror(pa_context_errno(connection_->context()))));
        }
        // Indexes count bytes from the start of the stream. With 480 stereo frames per buffer,
        // each is 960 floats or 3840 bytes, so the first two entries end at 3840 and 7680.
        written_ += static_cast<std::int64_t>(bytes);
        pending_.push_back({written_, std::move(completion)});
        return {};
    }

private:
    struct Entry {
        std::int64_t end = 0;  // the write index just past the buffer
        Completion completion;
    };

    // With the lock held: a new stream, corked, ready for writing.
    std::expected<void, std::string> open_stream(std::deque<Entry>& dropped) {
        playing_ = false;
        written_ = 0;
        stream_ = pa_stream_new(connection_->context(), "GameStream audio", &spec_, nullptr);
        if (stream_ == nullptr) return std::unexpected("could not create a PulseAudio stream");
        // The wait below sleeps until it is signalled; without this callback a stream that became
        // ready could go unnoticed until the time limit.
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* self) { static_cast<PulseAudioPlayer*>(self)->connection_->signal(); }, this);
        const auto frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&spec_));
        // For 48000 Hz stereo a frame is 8 bytes, so the target is 48000 * 200 / 1000 = 9600
        // frames, or 76800 bytes. Dividing before the frame size is applied keeps it a whole
        // number of frames.
        const auto target = spec_.rate * kTargetMilliseconds / 1000 * frame_bytes;
        // Playback begins with the first buffer, not once the target is filled.
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), target, frame_bytes,
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
        // Corked, so that buffers can be queued before `play`. The latency flag asks the server to
        // fit the whole path, device included, to the target, not just this stream's buffer.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        auto* stream = stream_;
        if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0 ||
            !connection_->wait_until(limit_, [stream] { return stream_settled(pa_stream_get_state(stream)); }) ||
            pa_stream_get_state(stream_) != PA_STREAM_READY) {
            const std::string reason = pa_strerror(pa_context_errno(connection_->context()));
            close_stream(dropped);
            return std::unexpected("could not open a PulseAudio playback stream: " + reason);
        }
        return {};
    }

    // With the lock held.
    void close_stream(std::deque<Entry>& dropped) {
        playing_ = false;
        // Hands the pending entries to the caller instead of completing them here, because the
        // lock is held. The queue is empty afterwards, so a second close adds nothing and no
        // completion runs twice.
        dropped.insert(dropped.end(), std::make_move_iterator(pending_.begin()),
                       std::make_move_iterator(pending_.end()));
        pending_.clear();
        if (stream_ == nullptr) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void complete(std::deque<Entry>& finished) {
        for (auto& entry : finished) {
            if (entry.completion) entry.completion();
        }
    }

    // On the loop thread, with the lock held.
    static void on_progress_timer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
        auto* self = static_cast<PulseAudioPlayer*>(data);
        // With nothing pending there is nothing to complete, so the server is not asked.
        if (self->stream_ != nullptr && !self->pending_.empty() &&
            pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
            if (auto* operation = pa_stream_update_timing_info(self->stream_, on_timing, self)) {
                pa_operation_unref(operation);
            }
        }
        // A PulseAudio time event fires once; without this restart the progress checks would end
        // after the first.
        timeval when{};
        api->time_restart(event, pa_timeval_add(pa_gettimeofday(&when), kProgressIntervalUs));
    }

    static void on_timing(pa_stream* stream, int success, void* data) {
        auto* self = static_cast<PulseAudioPlayer*>(data);
        // An answer about a stream that has since been replaced says nothing about the entries now
        // queued.
        if (!success || stream != self->stream_) return;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        // An index marked corrupt can't be compared; the entries stay queued and the next tick
        // asks again.
        if (timing == nullptr || timing->read_index_corrupt) return;
        std::deque<Entry> played;
        // Ends never decrease along the queue, so the first unplayed entry ends the search. With
        // ends 3840 and 7680 and a read index of 5000, only the first is completed.
        while (!self->pending_.empty() && self->pending_.front().end <= timing->read_index) {
            played.push_back(std::move(self->pending_.front()));
            self->pending_.pop_front();
        }
        // Runs on the loop thread, where PulseAudio forbids taking the loop's lock or stopping the
        // loop. A completion must therefore not call the player's locking methods directly from
        // here.
        complete(played);
    }

    const std::chrono::milliseconds limit_;
    const pa_sample_spec spec_;
    std::unique_ptr<PulseConnection> connection_;
    // Under the connection's lock.
    pa_stream* stream_ = nullptr;
    pa_time_event* progress_ = nullptr;
    std::int64_t written_ = 0;
    std::deque<Entry> pending_;
    bool playing_ = false;
};

}  // namespace

std::unique_ptr<AudioPlayer> PulseAudioOutput::make_player(std::uint32_t sample_rate, std::uint32_t channels) {
    return std::make_unique<PulseAudioPlayer>(limit_, sample_rate, channels);
}

std::shared_ptr<AudioOutput> choose_audio_output(std::shared_ptr<TimerSource> timers, std::chrono::milliseconds limit) {
    // Opened only to learn whether a server answers, and closed again on return, since each player
    // connects for itself. Blocks for up to about `limit`; on failure the null output is given the
    // reason.
    auto connection = PulseConnection::open(limit);
    if (connection) return std::make_shared<PulseAudioOutput>(limit);
    return std::make_shared<NullAudioOutput>(std::move(timers), connection.error());
}

}  // namespace lumaris::platform
