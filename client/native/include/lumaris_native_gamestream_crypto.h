/* Opening and repairing GameStream media packets, for a viewer's own receive worker.
 * Both functions are stateless, log nothing and may run on any number of threads at once. */
#ifndef LUMARIS_NATIVE_GAMESTREAM_CRYPTO_H
#define LUMARIS_NATIVE_GAMESTREAM_CRYPTO_H

#include <stddef.h>

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* AES-128-GCM opening of `sealed` (ciphertext followed by the 16-byte tag) with a 16-byte key
 * and a 12-byte nonce. Writes sealed_length - 16 bytes to `output`, which may be `sealed`
 * itself, and answers that length; answers -1 for a null pointer (the associated data may be
 * null when its length is 0), a sealed length below 16 or from 2^31 on, associated data
 * beyond 2^36 bytes, or a tag that does not verify (the output is then zeroed). */
LUMARIS_EXPORT int32_t lumaris_gcm128_decrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated_data,
                                              size_t associated_data_length, const uint8_t* sealed,
                                              size_t sealed_length, uint8_t* output);

/* Rebuilds in place the missing data shards of one Reed-Solomon block: `shards` holds
 * data_shards + parity_shards shards of shard_size bytes back to back, `present` one byte per
 * shard (0 = missing). Missing parity shards are left as they are. Answers 0 when every data
 * shard is there or was rebuilt; -1 when fewer than data_shards shards are present, or for a
 * null pointer, zero counts or size, more than 256 shards, or a shard beyond 2^31 - 1 bytes. */
LUMARIS_EXPORT int32_t lumaris_fec_reconstruct(size_t shard_size, size_t data_shards, size_t parity_shards,
                                               uint8_t* shards, const uint8_t* present);

LUMARIS_EXTERN_C_END

#endif
