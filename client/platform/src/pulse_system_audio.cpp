/*
 * Records what the default output plays and hands it to a sink as interleaved float samples.
 * `start` opens a connection, wraps it in a capture and lets `connect` wait until the record
 * stream is ready. From then on the loop thread drives everything: readable data is copied into
 * samples for the sink, and a stream that breaks down sends one unreadable sample as the sign of
 * its end. Destroying the capture ends the recording. The sink runs on the loop thread with its
 * lock held, so it delays the connection for as long as it works.
 */
#include "pulse_system_audio.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <cstring>

#include "pulse_connection.hpp"

namespace lumaris::platform {
namespace {

constexpr char kDefaultOutputMonitor[] = "@DEFAULT_MONITOR@";
constexpr std::uint32_t kBlockMilliseconds = 20;

// A record stream of the default output's monitor. Its callbacks run on the connection's loop
// thread; the connection goes last, so the loop has stopped before the stream is released.
class PulseCapture final : public SystemAudioCapture {
public:
    PulseCapture(std::unique_ptr<PulseConnection> connection, AudioFormat format, SystemAudio::Sink sink)
        : connection_(std::move(connection)), format_(format), sink_(std::move(sink)) {}

    ~PulseCapture() override {
        // Without a stream no callback was registered, and the `connection_` member cleans up
        // after itself.
        if (stream_ == nullptr) return;
        {
            // Callbacks hold this lock, so taking it waits for a sink call in progress, and none
            // starts once the callbacks are cleared. For the same reason the capture must not be
            // destroyed from inside its sink.
            const PulseConnection::Lock lock(*connection_);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
        }
        connection_.reset();
        pa_stream_unref(stream_);
    }

    // Answers nothing on success, else the reason. After a failure the stream stays in `stream_`
    // for the destructor to release.
    std::optional<std::string> connect(std::chrono::milliseconds limit) {
        const PulseConnection::Lock lock(*connection_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sample_rate),
                                  static_cast<std::uint8_t>(format_.channels)};
        stream_ = pa_stream_new(connection_->context(), "system audio", &spec, nullptr);
        if (stream_ == nullptr) return "could not create a PulseAudio stream";
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* self) { static_cast<PulseCapture*>(self)->on_state(); }, this);
        // Set before connecting, so the sink may get its first samples before `start` has returned
        // to its caller.
        pa_stream_set_read_callback(
            stream_, [](pa_stream*, std::size_t, void* self) { static_cast<PulseCapture*>(self)->on_readable(); },
            this);
        // The fragment size asked of the server: at 48000 Hz stereo, 960 frames of 8 bytes, or
        // 7680 bytes for 20 ms. The other attributes are left to the server.
        const auto block =
            static_cast<std::uint32_t>(format_.sample_rate * kBlockMilliseconds / 1000) * format_.bytes_per_frame;
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), block};
        if (pa_stream_connect_record(stream_, kDefaultOutputMonitor, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
            return std::string("could not record the default output: ") +
                   pa_strerror(pa_context_errno(connection_->context()));
        }
        auto* stream = stream_;
        if (!connection_->wait_until(limit, [stream] { return stream_settled(pa_stream_get_state(stream)); })) {
            return "the PulseAudio server did not open the recording in time";
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return std::string("could not record the default output: ") +
                   pa_strerror(pa_context_errno(connection_->context()));
        }
        // Set only now, so a stream that fails while opening is reported by the return value and
        // not through the sink as well.
        ready_ = true;
        return std::nullopt;
    }

private:
    void on_state() {
        // Comes before the early return because `connect` relies on it while `ready_` is still
        // false.
        connection_->signal();
        // A recording that ends by itself (the server went away) is reported once.
        if (!ready_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
        // Cleared first, so a further state change of the ended stream does not report it again.
        ready_ = false;
        sink_(unreadable_audio_sample(format_));
    }

    void on_readable() {
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            // A length of 0 means that nothing is buffered, and then there is nothing to drop. Any
            // other length must be matched by a drop, even for a hole, where `data` is null.
            if (pa_stream_peek(stream_, &data, &length) < 0 || length == 0) return;
            AudioSample sample;
            sample.format = format_;
            // Rounds down to whole frames: 7680 bytes of stereo give 960. The copy below uses the
            // rounded size, so it never reads past `length`.
            sample.frame_count = static_cast<std::uint32_t>(length / format_.bytes_per_frame);
            // A hole in the recording is silence of its length.
            std::vector<std::uint8_t> bytes(std::size_t{sample.frame_count} * format_.bytes_per_frame);
            if (data != nullptr) std::memcpy(bytes.data(), data, bytes.size());
            sample.buffers.push_back(std::move(bytes));
            // Ends the life of the memory behind `data`, so the copy has to be made before it.
            pa_stream_drop(stream_);
            if (sample.frame_count > 0) sink_(std::move(sample));
        }
    }

    std::unique_ptr<PulseConnection> connection_;
    const AudioFormat format_;
    const SystemAudio::Sink sink_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;  // loop thread, or under the lock
};

}  // namespace

std::optional<std::string> PulseSystemAudio::unavailable_reason() {
    // Only tests that a server answers, and closes the connection again; whether the monitor can
    // be recorded shows first in `start`.
    auto connection = PulseConnection::open(limit_);
    if (!connection) return "System audio is unavailable: " + connection.error();
    return std::nullopt;
}

std::expected<std::unique_ptr<SystemAudioCapture>, std::string> PulseSystemAudio::start(std::uint32_t sample_rate,
                                                                                        std::uint32_t channels,
                                                                                        Sink sink) {
    auto connection = PulseConnection::open(limit_);
    if (!connection) return std::unexpected(connection.error());
    // Has to agree with the 32-bit float sample spec that `connect` builds: stereo gives 8 bytes
    // per frame, and `on_readable` divides by that.
    const AudioFormat format{.sample_rate = double(sample_rate),
                             .channels = channels,
                             .non_interleaved = false,
                             .bits_per_channel = 32,
                             .bytes_per_frame = 4 * channels};
    auto capture = std::make_unique<PulseCapture>(std::move(*connection), format, std::move(sink));
    if (auto failure = capture->connect(limit_)) return std::unexpected(std::move(*failure));
    return capture;
}

}  // namespace lumaris::platform
