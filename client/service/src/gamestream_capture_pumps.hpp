#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "async/async_semaphore.hpp"
#include "async/bounded_queue.hpp"
#include "async/watch_channel.hpp"
#include "gamestream_capture_lifecycle.hpp"
#include "gamestream_capture_publisher.hpp"

// The tasks of a capture runtime: a pump per stream moves checked frames from the backend's
// queue into a bounded publisher queue, under a byte budget shared by both streams, and a
// publisher per stream hands them on one at a time. Every task ends at the first change of
// the shutdown signal.
namespace lumaris::service {

// Bytes of captured media one runtime holds queued or in publication at once.
inline constexpr std::size_t kCaptureByteBudget = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;

// An event with the share of the byte budget it holds until its publication ends.
struct QueuedCaptureEvent {
    GameStreamCaptureEvent event;
    AsyncSemaphore::Permit permits;
};

enum class EnqueueOutcome { Continue, Stop };

boost::asio::awaitable<void> pump_video(QueueReceiver<GameStreamVideoFrame> frames,
                                        QueueSender<QueuedCaptureEvent> queue, AsyncSemaphore budget,
                                        WatchReceiver<bool> shutdown);
boost::asio::awaitable<void> pump_audio(QueueReceiver<GameStreamAudioFrame> frames,
                                        QueueSender<QueuedCaptureEvent> queue, AsyncSemaphore budget,
                                        WatchReceiver<bool> shutdown);

// Waits for `bytes` of the budget, then for room in the queue. Stops (dropping the event)
// at shutdown or when the queue is gone.
boost::asio::awaitable<EnqueueOutcome> enqueue_event(QueueSender<QueuedCaptureEvent>& queue,
                                                     GameStreamCaptureEvent event, std::size_t bytes,
                                                     AsyncSemaphore& budget, WatchReceiver<bool>& shutdown);

// Ends at shutdown, abandoning a publication in flight, or when the queue has ended.
boost::asio::awaitable<void> run_publisher(QueueReceiver<QueuedCaptureEvent> queue,
                                           std::shared_ptr<GameStreamCapturePublisher> publisher,
                                           WatchReceiver<bool> shutdown, std::shared_ptr<RuntimeLifecycle> lifecycle);

}  // namespace lumaris::service
