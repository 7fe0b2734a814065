#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "host/hosting_control.hpp"

namespace lumaris::app {

// Once host mode has no viewer left, gives the memory that the ended session freed back to the
// system: an always-on host serves session after session, and each session's threads leave
// their freed memory with the allocator. Waits `kSettle` first, for the session's threads to
// end; a viewer that comes meanwhile puts it off until that viewer has gone too. UI thread.
class HostMemoryRelease final : public QObject {
public:
    static constexpr std::chrono::seconds kSettle{5};

    // `release` runs on the UI thread and must not block it.
    HostMemoryRelease(HostingControl& hosting, Clock& clock, std::function<void()> release = releaseOnWorker);

    // Returns the freed memory from a dispatch thread.
    static void releaseOnWorker();

private:
    void follow(const HostState& state);

    Clock& clock_;
    std::function<void()> release_;
    bool viewerPresent_ = false;
    std::unique_ptr<ClockTimer> pending_;
};

}  // namespace lumaris::app
