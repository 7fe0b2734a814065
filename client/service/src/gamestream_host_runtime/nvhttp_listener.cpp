#include "gamestream_host_runtime/nvhttp_listener.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gamestream_host_runtime/nvhttp_connection_places.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr char kListenerLogTarget[] = "lumaris_service::gamestream_host_runtime";

// No connection task outlives the listener, even one that ends abruptly.
struct CancelOnExit {
    std::shared_ptr<NvHttpConnectionPlaces> tasks;
    ~CancelOnExit() { tasks->cancel_all(); }
};

// The reactor reports only readiness that comes while a wait is queued, so the backlog is looked
// at again after this long in case a connection came just before.
constexpr std::chrono::seconds kBacklogRecheck{1};

// A readiness wait can be given up without losing a connection, unlike an accept.
awaitable<void> wait_acceptable(tcp::acceptor& listener) {
    asio::steady_timer recheck(co_await asio::this_coro::executor, kBacklogRecheck);
    co_await (listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
              recheck.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Whether a connection waits in the listen backlog now.
bool backlog_waiting(tcp::acceptor& listener) {
    pollfd readable{listener.native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
}

}  // namespace

awaitable<void> run_nvhttp_listener(std::weak_ptr<NvHttpDirectControl> runtime,
                                    std::shared_ptr<PortableGameStreamTransport> transport, std::uint64_t instance,
                                    ShutdownReceiver shutdown, NvHttpTimeLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor& listener = transport->listener;
    boost::system::error_code ignored;
    listener.non_blocking(true, ignored);
    const auto tasks = std::make_shared<NvHttpConnectionPlaces>(executor);
    const CancelOnExit cancel_on_exit{tasks};

    while (!shutdown.shutdown_requested()) {
        if (!tasks->full()) {
            tcp::socket socket(asio::make_strand(listener.get_executor()));
            tcp::endpoint peer;
            boost::system::error_code error;
            listener.accept(socket, peer, error);
            if (!error) {
                // A source that holds its share already is closed at once.
                if (tasks->admits(peer.address()))
                    tasks->spawn(std::move(socket), peer, transport, runtime, instance, limits);
                continue;
            }
            if (error != asio::error::would_block && error != asio::error::try_again) {
                log::debug(kListenerLogTarget, "Portable NVHTTP accept failed: {}",
                           PortableGameStreamHostError::accept(error.message()).message());
                // Let the rest of the runtime run before the next try.
                co_await asio::post(executor, asio::use_awaitable);
                continue;
            }
        }
        if (tasks->full()) {
            if (!tasks->can_yield()) {
                co_await (shutdown.changed() || tasks->wait_for_an_end());
                continue;
            }
            // A connection waits in the backlog: one that has sent nothing gives its place up.
            if (backlog_waiting(listener)) {
                tasks->yield_idle();
                continue;
            }
            co_await (shutdown.changed() || tasks->wait_for_an_end() || wait_acceptable(listener));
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
