/*
 * Follows host state changes and runs the release callback once the settle time has passed after a
 * viewer left.
 */
#include "ui/host_memory_release.hpp"

#include "dispatch_threads.hpp"
#include "process_memory.hpp"

namespace lumaris::app {

HostMemoryRelease::HostMemoryRelease(HostingControl& hosting, Clock& clock, std::function<void()> release)
    : clock_(clock), release_(std::move(release)) {
    connect(&hosting, &HostingControl::hostStateChanged, this, &HostMemoryRelease::follow);
}

void HostMemoryRelease::releaseOnWorker() {
    platform::DispatchThreads::instance().submit(platform::returnFreedMemoryToSystem);
}

void HostMemoryRelease::follow(const HostState& state) {
    const bool present = state.connectedViewerId.has_value();
    // Only the change from present to gone starts the wait, so further states without a viewer do
    // not restart it.
    if (present)
        pending_.reset();
    else if (viewerPresent_)
        pending_ = clock_.startTimer(kSettle, [this] { release_(); });
    viewerPresent_ = present;
}

}  // namespace lumaris::app
