#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "upnp/gamestream_public_endpoints.hpp"
#include "upnp/upnp_allocation.hpp"

namespace lumaris::service {

// What the host currently publishes through its gateway. The generation is 0 until the first
// publication and moves on at every change, from its largest value to 1, never to 0.
struct PublicationState {
    std::optional<GameStreamPublicEndpoints> endpoints;
    std::uint64_t generation = 0;

    friend bool operator==(const PublicationState&, const PublicationState&) = default;
};

namespace upnp {

// What a lease shares with its supervisor thread. Each part has a lock of its own, held only
// to read or write it.
struct MappingSupervision {
    std::mutex shutdown_mutex;
    std::condition_variable shutdown_changed;
    bool shutdown_requested = false;
    std::atomic_bool stopping = false;  // set with `shutdown_requested`; read without the lock

    mutable std::mutex publication_mutex;
    PublicationState publication;

    std::mutex report_mutex;
    bool release_report = false;  // true when the supervisor's final release was complete
    bool supervisor_failed = false;

    std::mutex handover_mutex;
    std::optional<AcquiredMapping> handover;  // until the supervisor takes the mapping over

    bool stop_requested() {
        std::lock_guard lock(shutdown_mutex);
        return shutdown_requested;
    }
};

// Stores `endpoints` and moves the generation on when they differ from what is published.
void publish_if_changed(MappingSupervision& shared, std::optional<GameStreamPublicEndpoints> endpoints);

// Runs `body` on a new thread named `name`; a body that fails by an exception is recorded as a
// failed supervisor. Throws std::system_error when no thread can be started.
std::thread start_supervisor_thread(std::shared_ptr<MappingSupervision> shared, const char* name,
                                    std::function<void()> body);

}  // namespace upnp

// The host's hold on its gateway forwards while their supervisor thread keeps them. Dropping it
// only tells the supervisor to stop: it then removes the forwards on its own, unwaited.
class GameStreamPortMappingLease {
public:
    GameStreamPortMappingLease(std::shared_ptr<upnp::MappingSupervision> shared, std::optional<std::thread> supervisor);
    GameStreamPortMappingLease(GameStreamPortMappingLease&&) noexcept = default;
    GameStreamPortMappingLease& operator=(GameStreamPortMappingLease&& other) noexcept;
    ~GameStreamPortMappingLease();

    // The published endpoints while the supervisor's last look found the forwards healthy.
    std::optional<GameStreamPublicEndpoints> endpoints_if_healthy() const;
    PublicationState publication() const;

    // Asks the supervisor to stop; only the first call acts.
    void signal_shutdown();

    // Stops the supervisor and waits for it to remove the forwards (within its own 5 s). True
    // when it ended normally and reported every forward removed.
    bool release() &&;

private:
    std::shared_ptr<upnp::MappingSupervision> shared_;
    std::optional<std::thread> supervisor_;
    bool signalled_ = false;
};

// The endpoints and generation of the lease's publication, read together; without a lease,
// none and 0.
PublicationState live_upnp_publication(const std::optional<GameStreamPortMappingLease>& lease);

}  // namespace lumaris::service
