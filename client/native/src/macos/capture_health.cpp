/*
 * Exposes one process-wide capture breaker through C functions, so that callers in different
 * languages share the same health state. The start and stop calls hand out 64-bit tokens, and
 * callers pass those tokens back to report how the transition went. Apart from the status call,
 * which checks and fills a caller's record, the functions forward straight to the breaker.
 */
#include "capture_health_breaker.hpp"
#include "lumaris_native_capture_health.h"
#include "macos_status.hpp"
#include "platform_access.hpp"

namespace lumaris::native::macos {
namespace {

constexpr std::uint32_t kStatusRecordSize = sizeof(LumarisMacOSCaptureHealthStatus);
static_assert(kStatusRecordSize == 32, "the status record is shared with other binaries");

// Reads whichever clock the process's platform has at the moment of the call.
class CurrentPlatformClock final : public platform::MonotonicClock {
public:
    // The platform is looked up at each reading, so the breaker follows a platform that is
    // replaced later.
    std::optional<platform::ClockReading> read() const override { return current_platform()->clock->read(); }
};

}  // namespace

// Both objects are built on first use. The clock is declared first because the breaker keeps a
// reference to it, and statics are destroyed in reverse order.
CaptureHealthBreaker& process_capture_health() {
    static const CurrentPlatformClock clock;
    static CaptureHealthBreaker breaker(clock);
    return breaker;
}

}  // namespace lumaris::native::macos

using lumaris::native::macos::kStatusRecordSize;
using lumaris::native::macos::process_capture_health;

extern "C" int32_t lumaris_macos_capture_health_status(LumarisMacOSCaptureHealthStatus* status) {
    // The caller must set struct_size before the call. A larger record is accepted, but only the
    // 32 bytes known here are written and struct_size comes back as 32.
    if (status == nullptr || status->struct_size < kStatusRecordSize) return lumaris::native::macos::kInvalidArgument;
    const auto current = process_capture_health().status();
    *status = LumarisMacOSCaptureHealthStatus{
        kStatusRecordSize,
        static_cast<int32_t>(current.state),
        current.reason,
        current.remaining_ms,
        current.generation,
        current.transition_in_flight ? 1 : 0,
        current.orphaned_transition ? 1 : 0,
    };
    return 0;
}

extern "C" uint64_t lumaris_macos_capture_health_begin_start(void) {
    return process_capture_health().begin_start();
}

extern "C" uint64_t lumaris_macos_capture_health_begin_stop(uint64_t token) {
    return process_capture_health().begin_stop(token);
}

extern "C" void lumaris_macos_capture_health_finish_transition(uint64_t token) {
    process_capture_health().finish_transition(token);
}

extern "C" void lumaris_macos_capture_health_report_failure(uint64_t token, uint32_t reason, int32_t still_pending) {
    process_capture_health().report_failure(token, reason, still_pending != 0);
}

extern "C" void lumaris_macos_capture_health_report_usable_frame(uint64_t token) {
    process_capture_health().report_usable_frame(token);
}

extern "C" void lumaris_macos_capture_health_abandon_start(uint64_t token) {
    process_capture_health().abandon_start(token);
}
