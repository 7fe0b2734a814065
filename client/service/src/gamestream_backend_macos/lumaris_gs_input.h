/* The input functions of the library's Quartz input layer that the macOS GameStream backend posts
 * through. Implemented by the native component; internal to the library, never exported. Each
 * answers 0 when posted, -21010 when the process is not a trusted accessibility client (checked
 * first), -21011 for an event it cannot post, or another negative status. */
#ifndef LUMARIS_GS_INPUT_H
#define LUMARIS_GS_INPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LUMARIS_GS_INPUT_NOT_TRUSTED = -21010, LUMARIS_GS_INPUT_UNSUPPORTED = -21011 };

int32_t lumaris_gs_input_key_set1(int32_t scan_code, int32_t pressed);
int32_t lumaris_gs_input_pointer_relative(int32_t delta_x, int32_t delta_y);
/* Maps a 16-bit position in a (possibly letter-boxed) frame of the source size onto the display
 * (0: the main display). */
int32_t lumaris_gs_input_pointer_absolute(uint32_t display_id, uint32_t source_width, uint32_t source_height,
                                          uint16_t x, uint16_t y);
int32_t lumaris_gs_input_mouse_button(uint32_t button, int32_t pressed);
int32_t lumaris_gs_input_scroll(int32_t horizontal, int32_t vertical);
int32_t lumaris_gs_input_text_utf8(const uint8_t* text, size_t length);
/* Only Caps Lock (bit 0x2) is honoured. */
int32_t lumaris_gs_input_lock_keys(uint32_t state, uint32_t mask);
/* Releases every button and key this layer holds. */
int32_t lumaris_gs_input_reset(void);
/* 1 when the process is a trusted accessibility client, else 0; never prompts. */
int32_t lumaris_gs_input_is_trusted(void);

#ifdef __cplusplus
}
#endif

#endif
