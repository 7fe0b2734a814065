#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "async/async_wakeup.hpp"
#include "gamestream_host_runtime/nvhttp_direct_control.hpp"
#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"

namespace lumaris::service {

// The NVHTTP connection tasks in flight, with the books that share the places out: how many
// each source address holds, and which connections have not sent a byte yet. Tasks end on their
// own strands, so the books take a lock; each end wakes the listener (extra wake-ups fold into one,
// and one that comes while the listener is not waiting is kept for its next wait).
class NvHttpConnectionPlaces : public std::enable_shared_from_this<NvHttpConnectionPlaces> {
public:
    explicit NvHttpConnectionPlaces(const boost::asio::any_io_executor& executor) : wakeup_(executor) {}

    std::size_t size();
    bool full() { return size() >= kMaxNvHttpConnections; }
    // Whether the source may take one more place.
    bool admits(const boost::asio::ip::address& source);
    void spawn(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
               std::shared_ptr<const PortableGameStreamTransport> transport, std::weak_ptr<NvHttpDirectControl> runtime,
               std::uint64_t instance, NvHttpTimeLimits limits);

    // Whether a connection that has sent nothing could give its place up now; false while one
    // is already doing so.
    bool can_yield();
    // Cancels the oldest connection that has sent nothing, so that a waiting one takes its place.
    void yield_idle();
    // Cancels every task on its own strand; they end without a reply.
    void cancel_all();

    boost::asio::awaitable<void> wait_for_an_end();

private:
    struct Task {
        boost::asio::any_io_executor strand;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        boost::asio::ip::address source;
        std::shared_ptr<std::atomic<bool>> spoke;
        int descriptor = -1;  // the connection's socket, while the task lives
        bool yielding = false;
    };

    // Neither has the task seen a byte nor is one waiting for it.
    static bool idle(const Task& task);
    void cancel_locked(const Task& task);
    void finished(std::uint64_t id, std::exception_ptr failure);

    std::mutex mutex_;
    std::map<std::uint64_t, Task> tasks_;  // oldest first
    std::map<boost::asio::ip::address, std::size_t> per_source_;
    std::uint64_t next_id_ = 0;
    std::size_t yielding_ = 0;
    bool closing_ = false;
    AsyncWakeup wakeup_;
};

}  // namespace lumaris::service
