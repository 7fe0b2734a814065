/*
 * Starts and ends the threads behind two asio contexts, one for tasks and one for blocking work.
 * The constructor puts a work guard on each context so that run() does not return while idle,
 * create() then adds the threads, and the destructor stops and joins them. A thread-local flag
 * marks these threads, which lets block_on refuse a wait that could deadlock.
 */
#include "gamestream_host_ffi/host_async_runtime.hpp"

#include <pthread.h>

#include <latch>
#include <system_error>

namespace lumaris::native {

namespace {

constexpr char kThreadName[] = "lumaris-gs-host";

thread_local bool runtime_thread = false;

}  // namespace

HostAsyncRuntime::HostAsyncRuntime()
    : workers_work_(workers_.get_executor()), blocking_work_(blocking_.get_executor()) {}

std::expected<std::unique_ptr<HostAsyncRuntime>, std::string> HostAsyncRuntime::create() {
    auto runtime = std::unique_ptr<HostAsyncRuntime>(new HostAsyncRuntime());
    try {
        runtime->spawn_threads(runtime->workers_, kWorkerThreads);
        runtime->spawn_threads(runtime->blocking_, kBlockingThreads);
    } catch (const std::system_error& failure) {
        // Leaving here destroys the runtime, whose destructor stops and joins the threads that did
        // start.
        return std::unexpected(failure.code().message());
    }
    return runtime;
}

// Returns once every new thread carries its name, so no one ever sees one unnamed.
void HostAsyncRuntime::spawn_threads(boost::asio::io_context& context, std::size_t count) {
    std::latch named(static_cast<std::ptrdiff_t>(count));
    std::size_t spawned = 0;
    try {
        for (; spawned < count; ++spawned) {
            threads_.emplace_back([&context, &named] {
                runtime_thread = true;
                pthread_setname_np(pthread_self(), kThreadName);
                named.count_down();
                context.run();
            });
        }
    } catch (...) {
        // Stands in for the threads that never started: with 2 of 4 running, it takes off 2 and
        // the threads the others. Waiting before the rethrow matters because the running threads
        // still refer to this local latch.
        named.count_down(static_cast<std::ptrdiff_t>(count - spawned));
        named.wait();
        throw;
    }
    named.wait();
}

bool HostAsyncRuntime::is_runtime_thread() {
    return runtime_thread;
}

HostAsyncRuntime::~HostAsyncRuntime() {
    workers_work_.reset();
    blocking_work_.reset();
    // Makes run() return without working through the queued handlers. It must come before the
    // joins, which would otherwise wait for pending work.
    workers_.stop();
    blocking_.stop();
    for (auto& thread : threads_) thread.join();
}

}  // namespace lumaris::native
