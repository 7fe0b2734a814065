#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumaris::native {

// The asynchronous runtime of the process's GameStream host: two worker threads for its tasks
// and a pool of threads for blocking work, all named "lumaris-gs-host". They run until the
// runtime goes, which in the library is never before the process ends.
class HostAsyncRuntime {
public:
    static constexpr std::size_t kWorkerThreads = 2;
    static constexpr std::size_t kBlockingThreads = 4;

    // The text of the system error when a thread cannot be created.
    static std::expected<std::unique_ptr<HostAsyncRuntime>, std::string> create();
    ~HostAsyncRuntime();

    HostAsyncRuntime(const HostAsyncRuntime&) = delete;
    HostAsyncRuntime& operator=(const HostAsyncRuntime&) = delete;

    boost::asio::any_io_executor executor() { return workers_.get_executor(); }
    boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Runs the operation on the workers and blocks the calling thread until it ends; an
    // exception that ends it is thrown here. A thread of this runtime must not wait on itself:
    // such a call throws at once.
    template <typename T>
    T block_on(boost::asio::awaitable<T> operation) {
        if (is_runtime_thread()) throw std::logic_error("a GameStream host thread cannot wait for its own runtime");
        return boost::asio::co_spawn(workers_, std::move(operation), boost::asio::use_future).get();
    }

private:
    HostAsyncRuntime();
    void spawn_threads(boost::asio::io_context& context, std::size_t count);
    static bool is_runtime_thread();

    boost::asio::io_context workers_;
    boost::asio::io_context blocking_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workers_work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_work_;
    std::vector<std::thread> threads_;
};

}  // namespace lumaris::native
