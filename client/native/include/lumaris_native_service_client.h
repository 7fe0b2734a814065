/* The client of the local capture service at 127.0.0.1:27183 (on hosts that run one): one
 * connection shared by the process. Every function but lumaris_service_is_running serialises
 * on one lock, and blocks the calling thread for at most its receive time-outs. */
#ifndef LUMARIS_NATIVE_SERVICE_CLIENT_H
#define LUMARIS_NATIVE_SERVICE_CLIENT_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* 0 connected (also when already connected), -1 failed. */
LUMARIS_EXPORT int32_t lumaris_service_connect(void);
LUMARIS_EXPORT void lumaris_service_disconnect(void);
/* Asks the service to capture at fps; on success writes the capture size and answers 0, else -1.
 * Either pointer null: -1 and nothing is sent. */
LUMARIS_EXPORT int32_t lumaris_service_start_capture(uint32_t fps, uint32_t* out_width, uint32_t* out_height);
LUMARIS_EXPORT int32_t lumaris_service_stop_capture(void);
/* Reads at most one pushed message, then answers a copy of the latest frame's pixel bytes
 * (release with lumaris_free_buffer) with its size, stride and byte length; null with length 0
 * when there is none, or while not connected or not capturing. Any pointer null: null. */
LUMARIS_EXPORT uint8_t* lumaris_service_get_frame(uint32_t* out_width, uint32_t* out_height, uint32_t* out_stride,
                                                  uint32_t* out_length);
LUMARIS_EXPORT int32_t lumaris_service_is_connected(void);
LUMARIS_EXPORT int32_t lumaris_service_is_capturing(void);
/* 1 when a connection to the service opens within 500 ms (it is closed at once), else 0. */
LUMARIS_EXPORT int32_t lumaris_service_is_running(void);

LUMARIS_EXTERN_C_END

#endif
