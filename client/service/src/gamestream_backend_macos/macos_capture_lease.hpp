#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "async/async_semaphore.hpp"
#include "async/spawned_task.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_backend_macos/backend_state.hpp"
#include "gamestream_backend_macos/native_capture.hpp"

namespace lumaris::service::macos_backend {

// What a lease and its supervision share. The native capture may be replaced any number of times
// (a new size, another display, a restart after a failure); the callback context, and with it the
// frame queues, stay. Dropping it shuts the current capture down and drops the registration.
struct LeaseInner {
    LeaseInner(SessionDisplayRegistration registration, std::shared_ptr<BackendState> backend,
               std::shared_ptr<CallbackContext> context, GameStreamCaptureDemand demand, std::uint32_t display)
        : registration(std::move(registration)),
          backend(std::move(backend)),
          context(std::move(context)),
          demand(demand),
          display_id(display) {}

    GameStreamCaptureDemand current_demand();
    void set_demand(const GameStreamCaptureDemand& value);

    SessionDisplayRegistration registration;
    const std::shared_ptr<BackendState> backend;
    const std::shared_ptr<CallbackContext> context;
    std::mutex current_mutex;
    std::optional<NativeCaptureHandle> current;
    std::mutex demand_mutex;
    GameStreamCaptureDemand demand;
    AsyncMutex operation_lock;  // taken before the backend's start lock
    std::atomic<std::uint32_t> display_id;
};

// Waits, at most 10 s, for the current capture to deliver its first frame.
boost::asio::awaitable<GameStreamBackendResult<void>> await_running(std::shared_ptr<LeaseInner> inner);
// Stops the current capture, waits for its end (a warning at 10 s, a failure at 30 s) and
// destroys it. Succeeds at once without a capture.
boost::asio::awaitable<GameStreamBackendResult<void>> stop_current(std::shared_ptr<LeaseInner> inner);
// Starts a new capture of the demand on the lease's display, through the same callback context.
boost::asio::awaitable<GameStreamBackendResult<void>> start_replacement(std::shared_ptr<LeaseInner> inner,
                                                                        GameStreamCaptureDemand demand);
// Restarts a capture that fails mid-session, backing off while failures follow restarts closely,
// and gives up after too many. Ends with the watch or the lease.
boost::asio::awaitable<void> supervise_native_capture(std::weak_ptr<LeaseInner> lease,
                                                      WatchReceiver<NativeStatus> status);

class MacOsCaptureLease final : public GameStreamCaptureLease {
public:
    MacOsCaptureLease(std::shared_ptr<LeaseInner> inner, SpawnedTask supervision)
        : inner_(std::move(inner)), supervision_(std::move(supervision)) {}
    ~MacOsCaptureLease() override;

    GameStreamBackendResult<void> request_idr(std::uint64_t epoch) override;
    boost::asio::awaitable<GameStreamBackendResult<void>> reconfigure(GameStreamCaptureDemand demand) override;
    boost::asio::awaitable<GameStreamBackendResult<bool>> set_display(std::uint32_t display_id) override;
    boost::asio::awaitable<GameStreamBackendResult<void>> stop() override;

private:
    std::shared_ptr<LeaseInner> inner_;
    SpawnedTask supervision_;
};

}  // namespace lumaris::service::macos_backend
