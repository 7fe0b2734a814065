/*
 * Starts video receivers on detached threads and lets callers reach them by handle. `start` builds
 * everything a receiver needs, enters its `ReceiverRecord` in the table and hands the rest to the
 * thread. The other calls fetch the record through `find` and then work on it without the table
 * lock. Worker slots are counted apart from table entries, because a stopped receiver leaves the
 * table while its thread may still be running.
 */
#include "gamestream_video_receiver/receiver_registry.hpp"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "gamestream/aes_gcm.hpp"
#include "gamestream_video_receiver/receiver_documents.hpp"
#include "gamestream_video_receiver/receiver_socket.hpp"
#include "gamestream_video_receiver/receiver_stats.hpp"
#include "gamestream_video_receiver/receiver_worker.hpp"

namespace lumaris::native {

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr char kThreadName[] = "gs-video-receiver";
// `pthread_setname_np` refuses a longer name outright instead of cutting it, so the thread is
// named "gs-video-receiv".
constexpr std::size_t kThreadNameLimit = 15;
constexpr std::chrono::milliseconds kShutdownWait{500};

void name_this_thread() {
    const std::string name = std::string(kThreadName).substr(0, kThreadNameLimit);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// `first_handle` must not be 0, since `start` returns 0 for a refusal.
ReceiverRegistry::ReceiverRegistry(std::shared_ptr<const service::Clock> clock, std::uint64_t first_handle)
    : clock_(std::move(clock)), workers_(std::make_shared<std::atomic<std::uint32_t>>(0)), next_handle_(first_handle) {}

// Threads that outlast the wait do not touch the registry: they hold their record and the worker
// counter through shared pointers. The deadline uses the real steady clock, so the wait ends even
// if `clock_` stands still.
ReceiverRegistry::~ReceiverRegistry() {
    if (auto table = table_.lock()) {
        for (const auto& [handle, record] : **table) record->stop.store(true);
    }
    // Each thread sees its stop flag within one receive time-out; wait a few of them, no more.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    while (workers_->load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::uint64_t ReceiverRegistry::start(std::string_view config_json) {
    auto config = parse_receiver_config(config_json);
    if (!config) return 0;
    if (!reserve_worker()) return 0;
    bool started = false;
    // Gives the slot back on every early return or exception. Once `started` is set, the thread
    // owns the slot and returns it itself.
    struct SlotGuard {
        ReceiverRegistry& registry;
        const bool& started;
        ~SlotGuard() {
            if (!started) registry.release_worker();
        }
    } slot_guard{*this, started};

    auto socket = ReceiverSocket::open(config->receive_buffer_bytes);
    if (!socket) return 0;
    auto record = std::make_shared<ReceiverRecord>(clock_);
    const auto local_port = socket->local_port();
    if (!local_port) return 0;
    // Set before the handle is known to anyone, so the first snapshot can already show the port.
    update_output(record->output, [&](FrameOutput& output) { output.stats.local_port = *local_port; });
    // A start refused after this point has used up its number; handles can have gaps but are not
    // reused.
    const auto handle = next_handle();
    if (!handle) return 0;

    // Keyed here rather than on the thread, so that the thread never sets up library state
    // that a process on its way out may already have torn down.
    service::AesGcm cipher(config->video_key.span());

    // The lock is held until the thread exists, so no caller can find a receiver whose start may
    // still fail. The entry goes in first; if inserting it throws, no thread is left running
    // without a handle.
    auto table = table_.lock();
    if (!table || (*table)->size() >= kMaxReceivers || (*table)->contains(*handle)) return 0;
    (*table)->emplace(*handle, record);
    try {
        std::thread([socket = std::move(*socket), cipher = std::move(cipher), config = std::move(*config), record,
                     workers = workers_]() mutable {
            name_this_thread();
            run_receiver_worker(std::move(socket), std::move(cipher), config, std::move(record));
            workers->fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        (*table)->erase(*handle);
        return 0;
    }
    started = true;
    return *handle;
}

// A receiver that has ended but was not stopped is still in the table, hence the check of its
// flag. A queue that closes after that check is refused too.
ReceiverRegistry::CommandResult ReceiverRegistry::command(std::uint64_t handle, std::string_view command_json) {
    const auto command = parse_receiver_command(command_json);
    if (!command) return CommandResult::Refused;
    const auto record = find(handle);
    if (!record || record->stop.load()) return CommandResult::Refused;
    switch (record->commands.try_push(*command)) {
        case CommandQueue::PushResult::Queued:
            return CommandResult::Queued;
        case CommandQueue::PushResult::Full:
            return CommandResult::QueueFull;
        case CommandQueue::PushResult::Closed:
            break;
    }
    return CommandResult::Refused;
}

std::string ReceiverRegistry::snapshot(std::uint64_t handle) {
    // These values stay in place when the receiver is not found or its lock is broken.
    ReceiverStats stats = stopped_receiver_stats();
    if (const auto record = find(handle)) {
        if (auto output = record->output.lock()) stats = (*output)->stats;
    }
    return snapshot_json(stats);
}

std::optional<AssembledFrame> ReceiverRegistry::take_frame(std::uint64_t handle) {
    const auto record = find(handle);
    if (!record) return std::nullopt;
    auto output = record->output.lock();
    // `stop` sets the flag before it takes this lock to empty the queue, so a caller that gets the
    // lock afterwards sees the flag.
    if (!output || record->stop.load()) return std::nullopt;
    return (*output)->take(record->clock->monotonic_now());
}

std::optional<LumarisGsReceiverStats> ReceiverRegistry::read_stats(std::uint64_t handle) {
    const auto record = find(handle);
    if (!record) return std::nullopt;
    // Only the copy is made under the lock, which keeps the receive thread from waiting for the
    // conversion.
    ReceiverStats stats;
    {
        auto output = record->output.lock();
        if (!output) return std::nullopt;
        stats = (*output)->stats;
    }
    return stats_record(stats);
}

// Apart from a failed start, only this call erases an entry, so a receiver whose thread ended by
// itself counts towards `kMaxReceivers` until it is stopped. An unknown handle or a second stop
// does nothing.
void ReceiverRegistry::stop(std::uint64_t handle) {
    std::shared_ptr<ReceiverRecord> record;
    {
        auto table = table_.lock();
        if (!table) return;
        const auto entry = (*table)->find(handle);
        if (entry == (*table)->end()) return;
        // Taking the record out lets the table lock go before the output lock is needed.
        record = std::move(entry->second);
        (*table)->erase(entry);
    }
    record->stop.store(true);
    update_output(record->output, [](FrameOutput& output) { output.close(); });
}

// The returned pointer keeps the record alive even if `stop` removes it right afterwards.
std::shared_ptr<ReceiverRecord> ReceiverRegistry::find(std::uint64_t handle) {
    auto table = table_.lock();
    if (!table) return nullptr;
    const auto entry = (*table)->find(handle);
    return entry == (*table)->end() ? nullptr : entry->second;
}

// A failed exchange reloads `taken`, so the limit is tested again on each try. If two callers both
// see 31, one takes the last slot and the other then reads 32 and is refused.
bool ReceiverRegistry::reserve_worker() {
    auto taken = workers_->load();
    do {
        if (taken >= kMaxWorkers) return false;
    } while (!workers_->compare_exchange_weak(taken, taken + 1));
    return true;
}

void ReceiverRegistry::release_worker() {
    workers_->fetch_sub(1);
}

std::optional<std::uint64_t> ReceiverRegistry::next_handle() {
    auto handle = next_handle_.load();
    do {
        // Stopping at the largest value keeps the counter from wrapping to 0, the value that means
        // refusal.
        if (handle == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    } while (!next_handle_.compare_exchange_weak(handle, handle + 1));
    return handle;
}

ReceiverRegistry& process_receiver_registry() {
    // Initialisation of a local static runs once, even when several threads make the first call
    // together.
    static auto* const registry = new ReceiverRegistry(service::system_clock());
    return *registry;
}

}  // namespace lumaris::native
