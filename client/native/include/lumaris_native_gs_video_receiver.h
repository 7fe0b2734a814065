/* The native GameStream video receiver: one UDP socket and one receive thread per receiver,
 * driven by handle. It punches towards the host's video port, can ask a STUN server for its
 * public address, and decrypts and reassembles the host's video datagrams into whole access
 * units, queued for the caller.
 *
 * Handles are never 0 and never reused within a process. Texts passed in are NUL-terminated
 * UTF-8 and stay the caller's; snapshots and frames handed out are the caller's to release
 * with the matching free function, also after the receiver was stopped. */
#ifndef LUMARIS_NATIVE_GS_VIDEO_RECEIVER_H
#define LUMARIS_NATIVE_GS_VIDEO_RECEIVER_H

#include <stddef.h>

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* One assembled access unit exactly as the host sent it; `data` stays valid until the record
 * is released with lumaris_gs_video_receiver_frame_free. */
typedef struct LumarisGsReceivedVideoFrame {
    uint8_t* data;
    size_t length;
    uint32_t frame_index;
    uint32_t timestamp; /* 90 kHz units */
    uint16_t packet_count;
    uint8_t is_keyframe;
} LumarisGsReceivedVideoFrame;

/* The receiver's counters, as in its snapshot document. The reflexive address is an IPv4
 * address with its first octet in the most significant byte, 0 (and port 0) when unknown. */
typedef struct LumarisGsReceiverStats {
    uint64_t packets_received;
    uint64_t packets_lost;
    uint64_t incomplete_frames;
    uint64_t fec_recovered;
    uint64_t datagrams_seen;
    uint64_t decrypt_failures;
    uint64_t dropped_frames;
    uint64_t frames_received;
    uint64_t idr_serial;
    int64_t last_frame_index;
    int64_t last_keyframe_index;
    uint64_t queued_frames;
    uint64_t queued_bytes;
    uint32_t reflexive_ipv4;
    uint16_t reflexive_port;
    uint16_t local_port;
    uint8_t awaiting_keyframe;
    uint8_t stun_complete;
    uint8_t stopped;
    uint8_t has_error;
    uint64_t stun_request_id;
} LumarisGsReceiverStats;

/* Always 1; callers refuse the receiver otherwise. */
LUMARIS_EXPORT int32_t lumaris_gs_video_receiver_abi_version(void);

/* Starts a receiver from its JSON configuration (at most 4096 bytes): an object with the keys
 * videoKey, iv, hostIp, hostPort, sessionId (optional), receiveBufferBytes, maxPacketsPerFrame,
 * maxBufferedFrames and maxBufferedVideoBytes, or the same nine values as an array in that
 * order. Answers the new handle, or 0 for any refusal. */
LUMARIS_EXPORT uint64_t lumaris_gs_video_receiver_start(const char* config_json);

/* Queues a JSON command ({"command":"punch"}, {"command":"recover"} or
 * {"command":"stun","host":...,"port":...,"requestId":...}, at most 512 bytes) without
 * waiting. Answers 0 when queued, -2 when 16 commands are already waiting, -1 otherwise. */
LUMARIS_EXPORT int32_t lumaris_gs_video_receiver_command(uint64_t handle, const char* command_json);

/* The receiver's statistics as compact JSON, released with lumaris_gs_video_receiver_string_free.
 * An unknown or stopped handle answers the stopped document. */
LUMARIS_EXPORT char* lumaris_gs_video_receiver_snapshot(uint64_t handle);

/* The oldest queued frame, or null when there is none. */
LUMARIS_EXPORT LumarisGsReceivedVideoFrame* lumaris_gs_video_receiver_take_frame(uint64_t handle);
LUMARIS_EXPORT void lumaris_gs_video_receiver_frame_free(LumarisGsReceivedVideoFrame* frame);

/* Fills `stats`; answers 0, or -1 (record untouched) for a null pointer or an unknown handle. */
LUMARIS_EXPORT int32_t lumaris_gs_video_receiver_read_stats(uint64_t handle, LumarisGsReceiverStats* stats);

/* Stops the receiver and forgets its handle without waiting for its thread. */
LUMARIS_EXPORT void lumaris_gs_video_receiver_stop(uint64_t handle);
LUMARIS_EXPORT void lumaris_gs_video_receiver_string_free(char* text);

LUMARIS_EXTERN_C_END

#endif
