/* Display capture: whole frames of the main display, pulled by the caller. */
#ifndef LUMARIS_NATIVE_CAPTURE_H
#define LUMARIS_NATIVE_CAPTURE_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* width and height 1 to 16384 (frames keep the display's size), fps 1 to 1000 (at most 240 are
 * delivered). A second start replaces the first capture. 0 started, -1 failed. */
LUMARIS_EXPORT int32_t lumaris_start_capture(uint32_t width, uint32_t height, uint32_t fps);
/* The next frame's pixel bytes (32 bits per pixel) in a buffer released with lumaris_free_buffer.
 * out_length: the byte count, 0 with null when no frame is due yet, -1 with null on failure. */
LUMARIS_EXPORT uint8_t* lumaris_get_frame(int32_t* out_length);
LUMARIS_EXPORT void lumaris_stop_capture(void);

LUMARIS_EXTERN_C_END

#endif
