/* Privacy permissions, power assertions and the display's sleep state. */
#ifndef LUMARIS_NATIVE_PERMISSIONS_H
#define LUMARIS_NATIVE_PERMISSIONS_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* 1 when granted, else 0. The status functions never prompt; the request functions may. */
LUMARIS_EXPORT int32_t lumaris_screen_capture_permission_status(void);
LUMARIS_EXPORT int32_t lumaris_request_screen_capture_permission(void);
LUMARIS_EXPORT int32_t lumaris_input_permission_status(void);
LUMARIS_EXPORT int32_t lumaris_request_input_permission(void);

/* The power functions answer the system's status code unchanged, 0 for success. Keeping what is
 * already held, or clearing what is not, answers 0. */
LUMARIS_EXPORT int32_t lumaris_keep_host_reachable(void);
LUMARIS_EXPORT int32_t lumaris_clear_host_reachable(void);
LUMARIS_EXPORT int32_t lumaris_keep_display_active(void);
LUMARIS_EXPORT int32_t lumaris_clear_display_active(void);
/* Keeps the display active when active is non-zero, else clears it. */
LUMARIS_EXPORT int32_t lumaris_set_remote_display_active(int32_t active);
/* 1 when the main display is asleep, else 0. */
LUMARIS_EXPORT int32_t lumaris_display_is_asleep(void);

LUMARIS_EXTERN_C_END

#endif
