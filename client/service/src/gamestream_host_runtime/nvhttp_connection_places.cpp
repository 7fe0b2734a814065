/*
 * Keeps count of the open connections, in all and per source address, and can cancel silent ones
 * to make room. spawn enters a connection in the books and starts its coroutine; finished takes it
 * out again when the coroutine ends, however it ends, and wakes the waiting listener. One mutex
 * guards the books, while cancellation is posted to each connection's own strand.
 */
#include "gamestream_host_runtime/nvhttp_connection_places.hpp"

#include <sys/ioctl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "gamestream_host_runtime/nvhttp_connection.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr char kNvhttpConnectionPlacesLogTarget[] = "lumaris_service::gamestream_host_runtime";

}  // namespace

std::size_t NvHttpConnectionPlaces::size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

// Reserves nothing: the count rises in spawn, so this must be asked again for each new connection.
bool NvHttpConnectionPlaces::admits(const asio::ip::address& source) {
    std::lock_guard lock(mutex_);
    const auto found = per_source_.find(source);
    return found == per_source_.end() || found->second < kMaxNvHttpConnectionsPerSource;
}

void NvHttpConnectionPlaces::spawn(tcp::socket socket, tcp::endpoint peer,
                                   std::shared_ptr<const PortableGameStreamTransport> transport,
                                   std::weak_ptr<NvHttpDirectControl> runtime, std::uint64_t instance,
                                   NvHttpTimeLimits limits) {
    auto strand = socket.get_executor();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto spoke = std::make_shared<std::atomic<bool>>(false);
    // Read before the socket is moved into the coroutine, because idle needs it later.
    const auto descriptor = socket.native_handle();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        // Entered before the coroutine starts, since finished looks the id up without checking
        // that it is there.
        tasks_.emplace(id, Task{strand, signal, peer.address(), spoke, descriptor});
        ++per_source_[peer.address()];
    }
    // The completion handler holds a shared pointer to this object, which keeps it alive until the
    // last connection has ended. That requires the object to be owned by a shared_ptr.
    asio::co_spawn(
        strand,
        serve_nvhttp_connection(std::move(socket), peer, std::move(transport), std::move(runtime), instance, limits,
                                std::move(spoke)),
        asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id](std::exception_ptr failure) {
            self->finished(id, failure);
        }));
}

// A byte may have come before its task got to look, so the socket is asked too.
bool NvHttpConnectionPlaces::idle(const Task& task) {
    if (task.spoke->load()) return false;
    int waiting = 0;
    // FIONREAD gives the number of bytes ready to read: 0 means still silent, 5 means the peer has
    // spoken. A failed call counts as idle.
    return ::ioctl(task.descriptor, FIONREAD, &waiting) != 0 || waiting == 0;
}

bool NvHttpConnectionPlaces::can_yield() {
    std::lock_guard lock(mutex_);
    // Allows one yield at a time: while a cancelled connection is still on its way out, the answer
    // is no.
    return yielding_ == 0 && std::ranges::any_of(tasks_, [](const auto& entry) { return idle(entry.second); });
}

void NvHttpConnectionPlaces::yield_idle() {
    std::lock_guard lock(mutex_);
    const auto oldest =
        std::ranges::find_if(tasks_, [](const auto& entry) { return !entry.second.yielding && idle(entry.second); });
    // The lock is released between can_yield and this call, so the silent peer may have spoken
    // meanwhile; then nothing is cancelled.
    if (oldest == tasks_.end()) return;
    oldest->second.yielding = true;
    ++yielding_;
    cancel_locked(oldest->second);
}

void NvHttpConnectionPlaces::cancel_all() {
    std::lock_guard lock(mutex_);
    // Set before the cancellations so that finished does not log the failures they cause.
    closing_ = true;
    for (const auto& [id, task] : tasks_) cancel_locked(task);
}

void NvHttpConnectionPlaces::cancel_locked(const Task& task) {
    // The caller holds the mutex. A cancellation signal is not thread-safe, so it is emitted on
    // the strand its connection runs on; post does not run the handler inline, so finished cannot
    // be entered under the held lock. The copied pointer keeps the signal alive if the task is
    // erased first.
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> NvHttpConnectionPlaces::wait_for_an_end() {
    try {
        co_await wakeup_.wait();
    } catch (const boost::system::system_error&) {
        // Given up: the listener stops waiting either way.
    }
}

void NvHttpConnectionPlaces::finished(std::uint64_t id, std::exception_ptr failure) {
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = tasks_.find(id);
        if (found->second.yielding) --yielding_;
        // Counts down first and drops the entry at zero, so the map holds just the sources with
        // open connections: 2 becomes 1 and stays, 1 becomes 0 and goes.
        if (const auto source = per_source_.find(found->second.source); --source->second == 0) {
            per_source_.erase(source);
        }
        // Worked out before the erase, which destroys the task it reads. A failure after a
        // requested cancellation is expected and stays out of the log.
        report = failure && !closing_ && !found->second.yielding;
        tasks_.erase(found);
    }
    if (report) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            log::debug(kNvhttpConnectionPlacesLogTarget, "Portable NVHTTP connection task failed: {}", error.what());
        } catch (...) {
            log::debug(kNvhttpConnectionPlacesLogTarget, "Portable NVHTTP connection task failed: {}",
                       "unknown failure");
        }
    }
    // Comes after the entry is gone, so a listener that wakes and looks again finds the place
    // free.
    wakeup_.notify();
}

}  // namespace lumaris::service
