/* Handle-style encoder and decoder entry points. No encoder or decoder exists on this platform:
 * creation always fails, and encoding and decoding fail with "Codec not initialized". */
#ifndef LUMARIS_NATIVE_CODEC_H
#define LUMARIS_NATIVE_CODEC_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* Always -1. */
LUMARIS_EXPORT int32_t lumaris_create_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps);
LUMARIS_EXPORT int32_t lumaris_create_decoder(uint32_t width, uint32_t height);
/* codec: 0x1 H264, 0x100 H265, 0x200 AV1. */
LUMARIS_EXPORT int32_t lumaris_create_decoder_for_codec(uint32_t width, uint32_t height, uint32_t codec);
/* A new buffer released with lumaris_free_buffer, or null; out_length as for lumaris_get_frame. */
LUMARIS_EXPORT uint8_t* lumaris_encode_frame(const uint8_t* data, uint32_t length, int32_t* out_length);
LUMARIS_EXPORT uint8_t* lumaris_decode_frame(const uint8_t* data, uint32_t length, int32_t* out_length);
LUMARIS_EXPORT void lumaris_destroy_encoder(void);
LUMARIS_EXPORT void lumaris_destroy_decoder(void);
/* Always 0: nothing available. */
LUMARIS_EXPORT int32_t lumaris_get_available_encoders(void);
LUMARIS_EXPORT int32_t lumaris_get_available_decoders(void);

LUMARIS_EXTERN_C_END

#endif
