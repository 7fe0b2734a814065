/*
 * Runs a thread that sends one STUN request per round to the current target and stores the time
 * until its answer. aim() and latest() exchange the target and the result with it under one mutex,
 * which is not held during network waits. A failed round stores nothing, so the last value stands
 * until it is too old.
 */
#include "round_trip_probe.hpp"

#include <poll.h>

namespace lumaris::webrtc {
namespace {

// A measurement older than this many intervals no longer describes the path.
constexpr int kFreshIntervals = 5;

}  // namespace

// The thread starts here and uses the other members at once, so thread_ must remain the last one
// declared.
RoundTripProbe::RoundTripProbe(std::chrono::milliseconds interval)
    : interval_(interval), cancellable_(g_cancellable_new(), &g_object_unref), thread_([this] { run(); }) {}

RoundTripProbe::~RoundTripProbe() {
    // Must come before the join: the cancellable is what ends the thread's loop.
    g_cancellable_cancel(cancellable_.get());
    thread_.join();
}

void RoundTripProbe::aim(const SocketAddress& local, const SocketAddress& remote) {
    std::lock_guard lock(mutex_);
    target_ = Target{local, remote};
}

std::optional<std::chrono::nanoseconds> RoundTripProbe::latest() const {
    std::lock_guard lock(mutex_);
    // With the default interval of one second, a result counts for five seconds.
    if (!latest_ || std::chrono::steady_clock::now() - measuredAt_ > kFreshIntervals * interval_) return std::nullopt;
    return latest_;
}

// Sleeps for `length` unless cancelled meanwhile; answers whether to go on.
bool RoundTripProbe::pause(std::chrono::steady_clock::duration length) {
    GPollFD cancelled{};
    if (!g_cancellable_make_pollfd(cancellable_.get(), &cancelled)) return false;
    pollfd watched{cancelled.fd, POLLIN, 0};
    // Rounded up, so a fraction of a millisecond does not become a zero wait.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(length).count();
    ::poll(&watched, 1, static_cast<int>(std::max<long>(milliseconds, 0)));
    // Pairs with the successful make_pollfd above; the descriptor belongs to the cancellable.
    g_cancellable_release_fd(cancellable_.get());
    return !g_cancellable_is_cancelled(cancellable_.get());
}

void RoundTripProbe::run() {
    std::optional<StunSocket> socket;
    std::optional<SocketAddress> boundTo;
    do {
        std::optional<Target> target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        // In a do-while, `continue` goes to the condition, so every skipped round still pauses and
        // still notices cancellation.
        if (!target) continue;
        // The socket is kept between rounds and replaced only when the local address changes.
        if (!boundTo || !(*boundTo == target->local)) {
            auto local = target->local;
            socket = StunSocket::open(local.family(), SocketAddress::fromText(local.ip(), 0));
            boundTo = local;
        }
        if (!socket) continue;
        const StunTransactionId id = newStunTransactionId();
        const auto sent = socket->send(target->remote, id);
        if (!sent) continue;
        const auto received = socket->await(target->remote, id, interval_, cancellable_.get());
        // A wall clock stepped back in between leaves no usable measurement.
        if (!received || received->at < *sent) continue;
        std::lock_guard lock(mutex_);
        latest_ = std::chrono::duration_cast<std::chrono::nanoseconds>(received->at - *sent);
        measuredAt_ = std::chrono::steady_clock::now();
    } while (pause(interval_));
}

}  // namespace lumaris::webrtc
