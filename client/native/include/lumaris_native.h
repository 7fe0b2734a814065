/* The C interface of liblumaris_native, one header per family.
 *
 * Integer results: 0 success, -1 failure (families add their own negative codes).
 * Memory returned by the library is released only with the library's own free functions;
 * buffers passed in stay the caller's. Every function may be called from any thread. */
#ifndef LUMARIS_NATIVE_H
#define LUMARIS_NATIVE_H

#include "lumaris_native_capture.h"
#include "lumaris_native_capture_health.h"
#include "lumaris_native_codec.h"
#include "lumaris_native_core.h"
#include "lumaris_native_gamestream_crypto.h"
#include "lumaris_native_gs_host.h"
#include "lumaris_native_gs_video_receiver.h"
#include "lumaris_native_input.h"
#include "lumaris_native_permissions.h"
#include "lumaris_native_service_client.h"

#endif
