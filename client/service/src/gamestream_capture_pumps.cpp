/*
 * Carries captured frames from the backend's queues to the publisher. A pump checks each frame,
 * drops a bad one with a warning and passes a good one to `enqueue_event`, which pays for it from
 * the byte budget before queueing it. `run_publisher` takes the events out again and reports a
 * published recovery keyframe to the lifecycle. Each wait is raced against the shutdown signal,
 * and index 0 of the result means that shutdown came first.
 */
#include "gamestream_capture_pumps.hpp"

#include <optional>
#include <string>

#include "async/first_of.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

namespace {

constexpr char kGamestreamCapturePumpsLogTarget[] = "lumaris_service::gamestream";
constexpr std::uint32_t kMaxSampleRate = 192'000;
constexpr std::uint16_t kMaxChannels = 8;

// Why an audio frame cannot be queued, if it cannot.
std::optional<std::string> audio_frame_fault(const GameStreamAudioFrame& frame) {
    if (frame.sample_rate < 1 || frame.sample_rate > kMaxSampleRate) {
        return "sample rate is outside the portable capture limit";
    }
    // Must precede the modulo below, which would divide by zero for a frame without channels.
    if (frame.channels < 1 || frame.channels > kMaxChannels)
        return "channel count is outside the portable capture limit";
    const auto samples = frame.samples.size();
    if (samples == 0 || samples % frame.channels != 0) {
        return "PCM data is empty or not interleaved into whole sample frames";
    }
    // Counts sample frames, not samples: 48000 Hz gives 4800, so stereo may hold 9600 samples;
    // 11025 Hz gives 1103 instead of 1102.
    const std::size_t max_frames = (frame.sample_rate + 9) / 10;  // 100 ms, rounded up
    if (samples > max_frames * frame.channels) return "PCM frame exceeds the portable 100 ms duration limit";
    return std::nullopt;
}

// Gives the void publication a value, so that `first_of` has a result to return for it. The
// parameters are held by value, which keeps the publisher and the event alive while the
// publication is suspended.
asio::awaitable<bool> publish_event(std::shared_ptr<GameStreamCapturePublisher> publisher,
                                    GameStreamCaptureEvent event) {
    co_await publisher->publish(std::move(event));
    co_return true;
}

}  // namespace

asio::awaitable<EnqueueOutcome> enqueue_event(QueueSender<QueuedCaptureEvent>& queue, GameStreamCaptureEvent event,
                                              std::size_t bytes, AsyncSemaphore& budget,
                                              WatchReceiver<bool>& shutdown) {
    // Paid before the queue is tried, so an event waiting for room already counts against the
    // budget. `bytes` must not exceed the whole budget; the largest access unit, 8 MiB, is a
    // quarter of it.
    auto permits = co_await first_of(shutdown.changed(), budget.acquire(bytes));
    if (permits.index() == 0) co_return EnqueueOutcome::Stop;
    // The permits travel with the event, so its share stays taken while it is queued.
    auto queued = QueuedCaptureEvent{.event = std::move(event), .permits = std::get<1>(std::move(permits))};
    const auto sent = co_await first_of(shutdown.changed(), queue.send(std::move(queued)));
    co_return sent.index() == 1 && std::get<1>(sent) ? EnqueueOutcome::Continue : EnqueueOutcome::Stop;
}

asio::awaitable<void> pump_video(QueueReceiver<GameStreamVideoFrame> frames, QueueSender<QueuedCaptureEvent> queue,
                                 AsyncSemaphore budget, WatchReceiver<bool> shutdown) {
    while (true) {
        auto next = co_await first_of(shutdown.changed(), frames.receive());
        if (next.index() == 0 || !std::get<1>(next)) co_return;
        auto frame = GameStreamVideoFrame::validate(std::move(*std::get<1>(next)));
        if (!frame) {
            log::warn(kGamestreamCapturePumpsLogTarget, "Dropping invalid portable GameStream video frame: {}",
                      frame.error().message());
            continue;
        }
        // Read before the frame is moved into `enqueue_event`. An empty access unit would cost no
        // budget, and one above the limit is dropped here before it can claim any.
        const auto size = frame->data.size();
        if (size < 1 || size > kMaxAccessUnitBytes) {
            log::warn(kGamestreamCapturePumpsLogTarget,
                      "Dropping portable GameStream video access unit with invalid size: {} bytes", size);
            continue;
        }
        if (co_await enqueue_event(queue, std::move(*frame), size, budget, shutdown) == EnqueueOutcome::Stop) {
            co_return;
        }
    }
}

asio::awaitable<void> pump_audio(QueueReceiver<GameStreamAudioFrame> frames, QueueSender<QueuedCaptureEvent> queue,
                                 AsyncSemaphore budget, WatchReceiver<bool> shutdown) {
    while (true) {
        auto next = co_await first_of(shutdown.changed(), frames.receive());
        if (next.index() == 0 || !std::get<1>(next)) co_return;
        auto frame = std::move(*std::get<1>(next));
        if (const auto fault = audio_frame_fault(frame)) {
            log::warn(kGamestreamCapturePumpsLogTarget, "Dropping invalid portable GameStream audio frame: {}", *fault);
            continue;
        }
        // The budget counts bytes, not samples: 20 ms of 48 kHz stereo is 1920 samples, or 3840
        // bytes.
        const auto bytes = frame.samples.size() * sizeof(std::int16_t);
        if (co_await enqueue_event(queue, std::move(frame), bytes, budget, shutdown) == EnqueueOutcome::Stop) {
            co_return;
        }
    }
}

asio::awaitable<void> run_publisher(QueueReceiver<QueuedCaptureEvent> queue,
                                    std::shared_ptr<GameStreamCapturePublisher> publisher, WatchReceiver<bool> shutdown,
                                    std::shared_ptr<RuntimeLifecycle> lifecycle) {
    while (true) {
        auto next = co_await first_of(shutdown.changed(), queue.receive());
        if (next.index() == 0 || !std::get<1>(next)) co_return;
        // Lives to the end of the iteration, so the permits are still held after the event has
        // been moved out and return to the budget only when its publication is over.
        auto queued = std::move(*std::get<1>(next));

        // Copied out now because the event is moved into the publication below. A keyframe without
        // an epoch answers no request and leaves this empty.
        std::optional<RecoveredKeyframe> recovered;
        if (const auto* frame = std::get_if<GameStreamVideoFrame>(&queued.event);
            frame && frame->is_keyframe && frame->recovery_epoch) {
            recovered = RecoveredKeyframe{.epoch = *frame->recovery_epoch,
                                          .width = frame->width,
                                          .height = frame->height,
                                          .is_h265 = frame->is_h265};
        }
        const auto published = co_await first_of(shutdown.changed(), publish_event(publisher, std::move(queued.event)));
        if (published.index() == 0) co_return;
        // Reported only after the publication has finished; a keyframe abandoned at shutdown does
        // not close its episode.
        if (recovered) lifecycle->complete_recovery(*recovered);
    }
}

}  // namespace lumaris::service
