#pragma once

// A connection that sends no RTP never receives an RTCP report about its own stream, so RTCP
// cannot time its path; libnice times its connectivity checks but does not tell. This probe
// sends a Binding request of its own every interval from the selected pair's local address
// to its remote candidate, whose ICE agent refuses the request as unauthenticated, and times
// the refusal. Unauthenticated, the request teaches the remote agent no new candidate.
// Internal.

#include "stun_socket.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace lumaris::webrtc {

class RoundTripProbe {
public:
    explicit RoundTripProbe(std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Cancels the probe in flight and waits for the thread, which leaves at once.
    ~RoundTripProbe();
    RoundTripProbe(const RoundTripProbe&) = delete;
    RoundTripProbe& operator=(const RoundTripProbe&) = delete;

    // Any thread: the pair to time from the next probe on.
    void aim(const SocketAddress& local, const SocketAddress& remote);
    // The latest round trip, while it is no older than a few intervals.
    std::optional<std::chrono::nanoseconds> latest() const;

private:
    struct Target {
        SocketAddress local;
        SocketAddress remote;
    };
    void run();
    bool pause(std::chrono::steady_clock::duration length);

    const std::chrono::milliseconds interval_;
    std::unique_ptr<GCancellable, void (*)(gpointer)> cancellable_;
    mutable std::mutex mutex_;
    std::optional<Target> target_;
    std::optional<std::chrono::nanoseconds> latest_;
    std::chrono::steady_clock::time_point measuredAt_;
    std::thread thread_;
};

}  // namespace lumaris::webrtc
