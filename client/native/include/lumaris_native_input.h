/* Input injection: posts a remote viewer's keys, text, pointer, buttons and wheel on this
 * machine. Failures are logged, not returned (except by lumaris_inject_text). Every call fails
 * while the process is not a trusted accessibility client. */
#ifndef LUMARIS_NATIVE_INPUT_H
#define LUMARIS_NATIVE_INPUT_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* scan_code: PC set 1, the 0xE0 prefix of extended keys in bits 8 to 15. With scan_code 0,
 * key_code is taken as the platform key code. pressed: non-zero for a press. */
LUMARIS_EXPORT void lumaris_inject_key(uint32_t key_code, uint32_t scan_code, uint32_t pressed);
/* UTF-8 text of 1 to 65536 bytes. 0 posted, -1 bad arguments, -2 not UTF-8, -3 injection failed. */
LUMARIS_EXPORT int32_t lumaris_inject_text(const uint8_t* text, uint32_t length);
/* absolute: non-zero for a position in global display coordinates, zero for a delta. */
LUMARIS_EXPORT void lumaris_inject_mouse_move(int32_t x, int32_t y, uint32_t absolute);
/* A position in a source frame of the given size, scaled onto the capture display; a source size
 * that is not positive leaves the position unscaled. */
LUMARIS_EXPORT void lumaris_inject_mouse_move_scaled(int32_t x, int32_t y, int32_t source_width, int32_t source_height);
/* button: 0 left, 1 right, 2 middle, 3 and 4 extra buttons; 5 or more counts as left. */
LUMARIS_EXPORT void lumaris_inject_mouse_button(uint32_t button, uint32_t pressed);
LUMARIS_EXPORT void lumaris_inject_mouse_scroll(int32_t delta);
LUMARIS_EXPORT void lumaris_inject_mouse_scroll_2d(int32_t delta_x, int32_t delta_y);
/* The display that scaled moves land on; 0 is the main display. */
LUMARIS_EXPORT void lumaris_set_capture_display(uint32_t display_id);

LUMARIS_EXTERN_C_END

#endif
