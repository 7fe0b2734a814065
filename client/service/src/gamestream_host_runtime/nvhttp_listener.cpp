#include "gamestream_host_runtime/nvhttp_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "gamestream_host_runtime/nvhttp_connection.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr char kLogTarget[] = "lumaris_service::gamestream_host_runtime";

// The connection tasks in flight. Tasks end on their own strands, so the books take a lock;
// each end wakes the listener through a one-slot channel (extra wake-ups fold into one).
class ConnectionTasks : public std::enable_shared_from_this<ConnectionTasks> {
public:
    explicit ConnectionTasks(const asio::any_io_executor& executor) : wakeup_(executor, 1) {}

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    void spawn(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const PortableGameStreamTransport> transport,
               std::weak_ptr<NvHttpDirectControl> runtime, std::uint64_t instance, NvHttpTimeLimits limits) {
        auto strand = socket.get_executor();
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            tasks_.emplace(id, Task{strand, signal});
        }
        asio::co_spawn(
            strand,
            serve_nvhttp_connection(std::move(socket), peer, std::move(transport), std::move(runtime), instance,
                                    limits),
            asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id](std::exception_ptr failure) {
                self->finished(id, failure);
            }));
    }

    // Cancels every task on its own strand; they end without a reply.
    void cancel_all() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto& [id, task] : tasks_) {
            asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
        }
    }

    awaitable<void> wait_for_an_end() { co_await wakeup_.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    struct Task {
        asio::any_io_executor strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };

    void finished(std::uint64_t id, std::exception_ptr failure) {
        bool report = false;
        {
            std::lock_guard lock(mutex_);
            tasks_.erase(id);
            report = failure && !closing_;
        }
        if (report) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                log::debug(kLogTarget, "Portable NVHTTP connection task failed: {}", error.what());
            } catch (...) {
                log::debug(kLogTarget, "Portable NVHTTP connection task failed: {}", "unknown failure");
            }
        }
        wakeup_.try_send(boost::system::error_code{});
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Task> tasks_;
    std::uint64_t next_id_ = 0;
    bool closing_ = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup_;
};

// No connection task outlives the listener, even one that ends abruptly.
struct CancelOnExit {
    std::shared_ptr<ConnectionTasks> tasks;
    ~CancelOnExit() { tasks->cancel_all(); }
};

// A readiness wait can be given up without losing a connection, unlike an accept.
awaitable<void> wait_acceptable(tcp::acceptor& listener) {
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

awaitable<void> run_nvhttp_listener(std::weak_ptr<NvHttpDirectControl> runtime,
                                    std::shared_ptr<PortableGameStreamTransport> transport, std::uint64_t instance,
                                    ShutdownReceiver shutdown, NvHttpTimeLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor& listener = transport->listener;
    boost::system::error_code ignored;
    listener.non_blocking(true, ignored);
    const auto tasks = std::make_shared<ConnectionTasks>(executor);
    const CancelOnExit cancel_on_exit{tasks};

    while (!shutdown.shutdown_requested()) {
        const bool room = tasks->size() < kMaxNvHttpConnections;
        if (room) {
            tcp::socket socket(asio::make_strand(listener.get_executor()));
            tcp::endpoint peer;
            boost::system::error_code error;
            listener.accept(socket, peer, error);
            if (!error) {
                tasks->spawn(std::move(socket), peer, transport, runtime, instance, limits);
                continue;
            }
            if (error != asio::error::would_block && error != asio::error::try_again) {
                log::debug(kLogTarget, "Portable NVHTTP accept failed: {}",
                           PortableGameStreamHostError::accept(error.message()).message());
                // Let the rest of the runtime run before the next try.
                co_await asio::post(executor, asio::use_awaitable);
                continue;
            }
        }
        if (!room) {
            co_await (shutdown.changed() || tasks->wait_for_an_end());
        } else if (tasks->size() == 0) {
            co_await (shutdown.changed() || wait_acceptable(listener));
        } else {
            co_await (shutdown.changed() || wait_acceptable(listener) || tasks->wait_for_an_end());
        }
    }

    tasks->cancel_all();
    while (tasks->size() > 0) co_await tasks->wait_for_an_end();
}

}  // namespace lumaris::service
