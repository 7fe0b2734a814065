/*
 * Provides the frame-forcing and DWM calls as stubs without effect. Starting returns 0, yet the
 * active query still answers 0 afterwards.
 */
#include "lumaris_native.h"

extern "C" void lumaris_force_dwm_flush(void) {}
extern "C" void lumaris_force_cursor_refresh(void) {}
extern "C" void lumaris_force_frame_update(void) {}
extern "C" int32_t lumaris_start_frame_forcing(void) { return 0; }
extern "C" void lumaris_stop_frame_forcing(void) {}
extern "C" int32_t lumaris_is_frame_forcing_active(void) { return 0; }
extern "C" int32_t lumaris_is_dwm_enabled(void) { return 0; }
