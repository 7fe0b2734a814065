/* The process-wide capture-health circuit breaker, shared by every screen-capture user of the
 * process. Starts and stops of capture streams are transitions with 64-bit tokens (0 = none or
 * refused); failures open the breaker for a back-off, after which one probe start is let through. */
#ifndef LUMARIS_NATIVE_CAPTURE_HEALTH_H
#define LUMARIS_NATIVE_CAPTURE_HEALTH_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* Versioned record: the caller sets struct_size to at least 32, the call writes 32 bytes.
 * state: 0 healthy, 1 failed (backing off), 2 probing. reason: 1 start timed out, 2 WindowServer
 * failure, 3 first frame timed out, 4 stop failed, 5 stream stopped unexpectedly, 6 encoder failure. */
typedef struct LumarisMacOSCaptureHealthStatus {
    uint32_t struct_size;
    int32_t state;
    int32_t reason;
    uint32_t remaining_ms;
    uint64_t generation;
    int32_t transition_in_flight;
    int32_t orphaned_transition;
} LumarisMacOSCaptureHealthStatus;

/* 0, or -21001 (nothing written) for a null record or a struct_size below 32. */
LUMARIS_EXPORT int32_t lumaris_macos_capture_health_status(LumarisMacOSCaptureHealthStatus* status);
LUMARIS_EXPORT uint64_t lumaris_macos_capture_health_begin_start(void);
LUMARIS_EXPORT uint64_t lumaris_macos_capture_health_begin_stop(uint64_t token);
LUMARIS_EXPORT void lumaris_macos_capture_health_finish_transition(uint64_t token);
/* still_pending non-zero: the owner gave up on the transition, which may still complete. */
LUMARIS_EXPORT void lumaris_macos_capture_health_report_failure(uint64_t token, uint32_t reason, int32_t still_pending);
LUMARIS_EXPORT void lumaris_macos_capture_health_report_usable_frame(uint64_t token);

LUMARIS_EXTERN_C_END

#endif
