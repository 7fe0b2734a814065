/* The C interface of liblumaris_native.
 *
 * Integer results: 0 success, -1 failure (families add their own negative codes).
 * Memory returned by the library is released only with the library's own free functions;
 * buffers passed in stay the caller's. Every function may be called from any thread. */
#ifndef LUMARIS_NATIVE_H
#define LUMARIS_NATIVE_H

#include <stdint.h>

#if defined(__GNUC__)
#define LUMARIS_EXPORT __attribute__((visibility("default")))
#else
#define LUMARIS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisation and diagnostics */
LUMARIS_EXPORT int32_t lumaris_init(void);
LUMARIS_EXPORT const char* lumaris_version(void);
LUMARIS_EXPORT char* lumaris_get_last_error(void);
LUMARIS_EXPORT void lumaris_free_buffer(void* buffer);

/* GameStream audio playback: the program plays GameStream audio itself on this platform. */
LUMARIS_EXPORT int32_t lumaris_gamestream_audio_initialize(void);
LUMARIS_EXPORT int32_t lumaris_gamestream_audio_submit(const uint8_t* packet, uint32_t length);
LUMARIS_EXPORT void lumaris_gamestream_audio_destroy(void);
LUMARIS_EXPORT uint64_t lumaris_gamestream_audio_dropped_packets(void);

/* Entry points that only other platforms act on; bound by name, never called here. */
LUMARIS_EXPORT void lumaris_force_dwm_flush(void);
LUMARIS_EXPORT void lumaris_force_cursor_refresh(void);
LUMARIS_EXPORT void lumaris_force_frame_update(void);
LUMARIS_EXPORT int32_t lumaris_start_frame_forcing(void);
LUMARIS_EXPORT void lumaris_stop_frame_forcing(void);
LUMARIS_EXPORT int32_t lumaris_is_frame_forcing_active(void);
LUMARIS_EXPORT int32_t lumaris_is_dwm_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
