/*
 * Turns two on/off requests, host waiting and session active, into power assertions whose
 * identifiers live in one process-wide object. An identifier of 0 means nothing is held, so the
 * setters look at it first to choose between creating, refreshing and releasing. The C functions
 * at the end pass in the current platform's facilities, and the object's mutex keeps concurrent
 * setter calls from interleaving.
 */
#include "power_assertions.hpp"

#include "platform_access.hpp"

namespace lumaris::native::macos {
namespace {

constexpr char kHostAvailability[] = "Lumaris Remote host availability";
constexpr char kActiveSession[] = "Lumaris Remote active session";
constexpr char kIncomingConnection[] = "Lumaris Remote incoming connection";

using platform::PowerStatus;

PowerAssertions& process_power_assertions() {
    static PowerAssertions assertions;
    return assertions;
}

}  // namespace

// The caller must hold the mutex, since the identifier is rewritten through the reference. A
// bad-argument or not-found answer zeroes it too: a stale value would make the next request to
// hold look already satisfied.
PowerStatus PowerAssertions::release(std::uint32_t& id, platform::PowerManagement& power) {
    const auto status = power.release_assertion(id);
    if (status == platform::kPowerSuccess || status == platform::kPowerBadArgument ||
        status == platform::kPowerNotFound) {
        id = 0;
    }
    return status;
}

PowerStatus PowerAssertions::set_host_waiting(bool waiting, platform::PowerManagement& power) {
    std::lock_guard lock(mutex_);
    if (waiting) {
        if (host_waiting_assertion_ != 0) return platform::kPowerSuccess;
        // Created into a local, so a failed call cannot leave a value in the field that would
        // later read as held.
        std::uint32_t id = 0;
        const auto status = power.create_assertion(platform::AssertionKind::PreventUserIdleSystemSleep,
                                                   platform::kAssertionLevelOn, kHostAvailability, id);
        if (status == platform::kPowerSuccess) host_waiting_assertion_ = id;
        return status;
    }
    if (host_waiting_assertion_ == 0) return platform::kPowerSuccess;
    return release(host_waiting_assertion_, power);
}

PowerStatus PowerAssertions::set_session_active(bool active, platform::PowerManagement& power) {
    std::lock_guard lock(mutex_);
    if (active) {
        if (session_display_assertion_ != 0) {
            // Already active: the display assertion stays as it is and only the activity is
            // declared again, with the stored identifier.
            return power.declare_user_activity(kIncomingConnection, remote_user_activity_assertion_);
        }
        std::uint32_t id = 0;
        const auto created = power.create_assertion(platform::AssertionKind::PreventUserIdleDisplaySleep,
                                                    platform::kAssertionLevelOn, kActiveSession, id);
        if (created != platform::kPowerSuccess) return created;
        session_display_assertion_ = id;
        const auto declared = power.declare_user_activity(kIncomingConnection, remote_user_activity_assertion_);
        if (declared == platform::kPowerSuccess) return platform::kPowerSuccess;
        // Undo only what this call created.
        release(session_display_assertion_, power);
        return declared;
    }
    // Both releases are attempted even if the first fails, and the earlier failure is the one
    // reported. With nothing held, neither runs and the answer is success.
    PowerStatus first = platform::kPowerSuccess;
    PowerStatus second = platform::kPowerSuccess;
    if (session_display_assertion_ != 0) first = release(session_display_assertion_, power);
    if (remote_user_activity_assertion_ != 0) second = release(remote_user_activity_assertion_, power);
    return first != platform::kPowerSuccess ? first : second;
}

}  // namespace lumaris::native::macos

using lumaris::native::macos::current_platform;

extern "C" std::int32_t lumaris_macos_power_set_host_waiting(std::int32_t waiting) {
    return lumaris::native::macos::process_power_assertions().set_host_waiting(waiting != 0,
                                                                               *current_platform()->power);
}

extern "C" std::int32_t lumaris_macos_power_set_session_active(std::int32_t active) {
    return lumaris::native::macos::process_power_assertions().set_session_active(active != 0,
                                                                                 *current_platform()->power);
}

extern "C" std::int32_t lumaris_macos_power_display_is_asleep(void) {
    // One reference serves both calls, so the display looked up and the display tested come from
    // the same facility.
    const auto platform = current_platform();
    return platform->displays->is_asleep(platform->displays->main_display()) ? 1 : 0;
}
