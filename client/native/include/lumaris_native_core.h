/* Initialisation, diagnostics, GameStream audio playback and the inert entry points. */
#ifndef LUMARIS_NATIVE_CORE_H
#define LUMARIS_NATIVE_CORE_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

LUMARIS_EXPORT int32_t lumaris_init(void);
LUMARIS_EXPORT const char* lumaris_version(void);
LUMARIS_EXPORT char* lumaris_get_last_error(void);
LUMARIS_EXPORT void lumaris_free_buffer(void* buffer);

/* The program plays GameStream audio itself on this platform: these always fail. */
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

LUMARIS_EXTERN_C_END

#endif
