/*
 * Carries endpoints from a supervisor thread to the lease's owner, and the order to stop the other
 * way. publish_if_changed stores the endpoints and the lease copies them out under the same mutex.
 * signal_shutdown raises the flags and wakes the waiter; after it, release joins the thread and
 * reads its report, while the destructor detaches the thread and waits for nothing.
 */
#include "upnp/gamestream_port_mapping_lease.hpp"

#include <pthread.h>

#include <limits>

namespace lumaris::service {

namespace upnp {

void publish_if_changed(MappingSupervision& shared, std::optional<GameStreamPublicEndpoints> endpoints) {
    std::lock_guard lock(shared.publication_mutex);
    auto& publication = shared.publication;
    // Publishing the same endpoints again leaves the generation alone, so a reader that compares
    // generations sees only real changes.
    if (publication.endpoints == endpoints) return;
    publication.endpoints = std::move(endpoints);
    publication.generation =
        publication.generation == std::numeric_limits<std::uint64_t>::max() ? 1 : publication.generation + 1;
}

std::thread start_supervisor_thread(std::shared_ptr<MappingSupervision> shared, const char* name,
                                    std::function<void()> body) {
    // The thread holds its own reference to the shared state, which therefore outlives a lease
    // that detached it. Only the pointer `name` is copied, so its text must stay valid until the
    // thread has used it.
    return std::thread([shared = std::move(shared), name, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name);
        // An exception that left the thread function would end the whole process.
        try {
            body();
        } catch (...) {
            std::lock_guard lock(shared->report_mutex);
            shared->supervisor_failed = true;
        }
    });
}

}  // namespace upnp

GameStreamPortMappingLease::GameStreamPortMappingLease(std::shared_ptr<upnp::MappingSupervision> shared,
                                                       std::optional<std::thread> supervisor)
    : shared_(std::move(shared)), supervisor_(std::move(supervisor)) {}

GameStreamPortMappingLease& GameStreamPortMappingLease::operator=(GameStreamPortMappingLease&& other) noexcept {
    if (this != &other) {
        // The old lease moves into a local whose destructor signals and detaches its supervisor;
        // assigning over a std::thread that is still joinable would terminate the process.
        GameStreamPortMappingLease dropped(std::move(*this));
        shared_ = std::move(other.shared_);
        supervisor_ = std::move(other.supervisor_);
        signalled_ = other.signalled_;
    }
    return *this;
}

GameStreamPortMappingLease::~GameStreamPortMappingLease() {
    if (!shared_) return;
    signal_shutdown();
    if (supervisor_ && supervisor_->joinable()) supervisor_->detach();
}

std::optional<GameStreamPublicEndpoints> GameStreamPortMappingLease::endpoints_if_healthy() const {
    return publication().endpoints;
}

PublicationState GameStreamPortMappingLease::publication() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->publication_mutex);
    return shared_->publication;
}

void GameStreamPortMappingLease::signal_shutdown() {
    if (signalled_ || !shared_) return;
    signalled_ = true;
    shared_->stopping = true;
    // Setting the flag under the mutex keeps the notification from falling between a waiter's test
    // and its sleep.
    std::lock_guard lock(shared_->shutdown_mutex);
    shared_->shutdown_requested = true;
    shared_->shutdown_changed.notify_all();
}

bool GameStreamPortMappingLease::release() && {
    if (!shared_) return false;
    signal_shutdown();
    if (supervisor_ && supervisor_->joinable()) supervisor_->join();
    supervisor_.reset();
    // Emptying the lease makes its destructor do nothing. This local is declared before the lock,
    // so the mutex outlives it.
    const auto shared = std::move(shared_);
    std::lock_guard lock(shared->report_mutex);
    return shared->release_report && !shared->supervisor_failed;
}

PublicationState live_upnp_publication(const std::optional<GameStreamPortMappingLease>& lease) {
    return lease ? lease->publication() : PublicationState{};
}

}  // namespace lumaris::service
