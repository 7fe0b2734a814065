#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "gamestream_video_receiver/frame_output.hpp"
#include "gamestream_video_receiver/receiver_record.hpp"
#include "lumaris_native_gs_video_receiver.h"
#include "poisoning_mutex.hpp"

namespace lumaris::native {

// The receivers started through the C interface, by handle. Each runs its own thread, which
// stop never waits for: a stopped receiver leaves the table at once, and its worker slot is
// given back when its thread ends, at most about one receive time-out later.
class ReceiverRegistry {
public:
    static constexpr std::size_t kMaxReceivers = 32;
    static constexpr std::size_t kMaxWorkers = 32;

    enum class CommandResult : std::int32_t { Queued = 0, Refused = -1, QueueFull = -2 };

    explicit ReceiverRegistry(std::shared_ptr<const service::Clock> clock, std::uint64_t first_handle = 1);
    // Stops every receiver still registered and waits a little for the threads to end.
    ~ReceiverRegistry();
    ReceiverRegistry(const ReceiverRegistry&) = delete;
    ReceiverRegistry& operator=(const ReceiverRegistry&) = delete;

    // The new receiver's handle, or 0 for any refusal.
    std::uint64_t start(std::string_view config_json);
    CommandResult command(std::uint64_t handle, std::string_view command_json);
    // The statistics as JSON; the stopped document for an unknown handle or a broken lock.
    std::string snapshot(std::uint64_t handle);
    std::optional<AssembledFrame> take_frame(std::uint64_t handle);
    std::optional<LumarisGsReceiverStats> read_stats(std::uint64_t handle);
    void stop(std::uint64_t handle);

    std::shared_ptr<ReceiverRecord> find(std::uint64_t handle);
    std::uint32_t running_workers() const { return workers_->load(); }

private:
    bool reserve_worker();
    void release_worker();
    std::optional<std::uint64_t> next_handle();

    const std::shared_ptr<const service::Clock> clock_;
    // Shared with the receive threads, which give their slot back when they end.
    const std::shared_ptr<std::atomic<std::uint32_t>> workers_;
    std::atomic<std::uint64_t> next_handle_;
    service::PoisoningMutex<std::map<std::uint64_t, std::shared_ptr<ReceiverRecord>>> table_;
};

// The table behind the C interface, created on first use and never destroyed.
ReceiverRegistry& process_receiver_registry();

}  // namespace lumaris::native
