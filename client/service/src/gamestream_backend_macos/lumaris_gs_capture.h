/* The GameStream capture bridge: one screen-capture stream of one display with its video encoder
 * and system-audio output. Implemented by the native component of the library and driven by the
 * macOS GameStream backend; internal to the library, never exported. Results are 0 or one of the
 * codes below; a failure may also carry a capture-system or encoder code of its own. */
#ifndef LUMARIS_GS_CAPTURE_H
#define LUMARIS_GS_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LUMARIS_GS_CAPTURE_INVALID_ARGUMENT = -21001,
    LUMARIS_GS_CAPTURE_INVALID_STATE = -21002,
    LUMARIS_GS_CAPTURE_CONFIGURATION_CHANGED = -21003, /* display, size, cursor or codec */
    LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE = -21004,
    LUMARIS_GS_CAPTURE_STREAM_ERROR = -21005,
    LUMARIS_GS_CAPTURE_ENCODER_CREATION_FAILED = -21006,
    LUMARIS_GS_CAPTURE_MALFORMED_ENCODER_OUTPUT = -21007,
    LUMARIS_GS_CAPTURE_ALLOCATION_FAILED = -21008,
    LUMARIS_GS_CAPTURE_CALLED_ON_OWN_QUEUE = -21009,
    LUMARIS_GS_CAPTURE_PERMISSION_DENIED = -21010,
    LUMARIS_GS_CAPTURE_UNSUPPORTED = -21011,
    LUMARIS_GS_CAPTURE_CIRCUIT_OPEN = -21013,
    LUMARIS_GS_CAPTURE_TIMED_OUT = -21014,
};

/* States reported through the state callback and lumaris_gs_capture_get_state. */
enum {
    LUMARIS_GS_CAPTURE_IDLE = 0,
    LUMARIS_GS_CAPTURE_STARTING = 1,
    LUMARIS_GS_CAPTURE_RUNNING = 2, /* the first encoded frame was delivered */
    LUMARIS_GS_CAPTURE_STOPPING = 3,
    LUMARIS_GS_CAPTURE_STOPPED = 4, /* terminal */
    LUMARIS_GS_CAPTURE_FAILED = 5,  /* terminal */
};

/* Transitions whose wait timed out (lumaris_gs_capture_mark_transition_timeout). */
enum { LUMARIS_GS_CAPTURE_START_TIMED_OUT = 3, LUMARIS_GS_CAPTURE_STOP_TIMED_OUT = 4 };

enum { LUMARIS_GS_CODEC_H264 = 1, LUMARIS_GS_CODEC_HEVC = 2 };
enum { LUMARIS_GS_FRAME_FORMAT_ANNEX_B = 1, LUMARIS_GS_AUDIO_FORMAT_S16_INTERLEAVED = 1 };

/* struct_size at least 32; codec is read only when struct_size is at least 36 (a shorter record
 * means H.264). width 1..7680 and height 1..4320, both even; fps 1..240; bitrate_kbps 1..200000;
 * keyframe_interval 1..2147483647 frames; display_id 0 is the main display. */
typedef struct LumarisGameStreamCaptureConfig {
    uint32_t struct_size;
    uint32_t display_id;
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t bitrate_kbps;
    uint32_t keyframe_interval;
    int32_t shows_cursor;
    int32_t codec;
} LumarisGameStreamCaptureConfig;

/* One access unit, valid for the duration of the frame callback only. */
typedef struct LumarisGsCapturedVideoFrame {
    uint32_t struct_size; /* 80 */
    uint32_t codec;
    uint32_t format; /* Annex-B: each NAL unit after 00 00 00 01 */
    uint32_t width;
    uint32_t height;
    const uint8_t* data;
    uint64_t length;
    uint64_t timestamp_us;
    uint64_t sequence;        /* from 1 for each start */
    uint64_t recovery_epoch;  /* the epoch this keyframe answers, 0 for none */
    uint32_t encode_duration; /* microseconds */
    uint32_t dropped_since_last_frame;
    uint32_t is_keyframe;
} LumarisGsCapturedVideoFrame;

/* Interleaved signed 16-bit PCM, 48 kHz stereo, valid for the duration of the audio callback. */
typedef struct LumarisGsCapturedAudioFrame {
    uint32_t struct_size; /* 56 */
    uint32_t format;
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t frame_count; /* 1..4800 */
    const int16_t* samples;
    uint64_t sample_count; /* frame_count * channels */
    uint64_t timestamp_us;
    uint64_t sequence;
} LumarisGsCapturedAudioFrame;

/* Frames and states arrive on the bridge's capture queue, audio on its audio queue. The state
 * message is NUL-terminated UTF-8, or null when empty. */
typedef void (*LumarisGsFrameCallback)(void* context, const LumarisGsCapturedVideoFrame* frame);
typedef void (*LumarisGsAudioCallback)(void* context, const LumarisGsCapturedAudioFrame* frame);
typedef void (*LumarisGsStateCallback)(void* context, int32_t state, int32_t code, const char* message);

typedef struct LumarisGsCapture LumarisGsCapture;

/* 1 when screen recording is allowed (never prompts), else 0. */
int32_t lumaris_gs_capture_is_authorized(void);
/* The pixel size of the display's current mode (0: the main display), after following its
 * mirroring and swapping for a display turned by 90 or 270 degrees. 0, -21001 for a null
 * pointer, -21004 for a display that is offline or has no size. */
int32_t lumaris_gs_capture_current_display_dimensions(uint32_t display_id, uint32_t* width, uint32_t* height);
/* 1 when a hardware encoder of the codec exists, else 0. */
int32_t lumaris_gs_capture_codec_is_hardware_supported(int32_t codec);
/* The name of the hardware encoder of the codec, NUL-terminated in `name` and cut to `size` - 1
 * bytes. 0, -21001 for a null buffer or a size of 0, -21011 when no such encoder exists. */
int32_t lumaris_gs_capture_codec_encoder_name(int32_t codec, char* name, size_t size);
/* 1 when captures can carry what the system plays, else 0. */
int32_t lumaris_gs_capture_system_audio_is_available(void);

/* Null with the code in *error on failure; the state callback may be null. */
LumarisGsCapture* lumaris_gs_capture_create(const LumarisGameStreamCaptureConfig* config,
                                            LumarisGsFrameCallback frame_callback,
                                            LumarisGsAudioCallback audio_callback,
                                            LumarisGsStateCallback state_callback, void* context, int32_t* error);
/* Starts asynchronously; later failures arrive as state 5. */
int32_t lumaris_gs_capture_start(LumarisGsCapture* capture);
/* Stops asynchronously; the terminal state arrives through the state callback. */
int32_t lumaris_gs_capture_stop(LumarisGsCapture* capture);
int32_t lumaris_gs_capture_mark_transition_timeout(LumarisGsCapture* capture, int32_t kind);
int32_t lumaris_gs_capture_request_idr(LumarisGsCapture* capture, uint64_t recovery_epoch);
/* A keyframe on the next frame. */
int32_t lumaris_gs_capture_request_refresh(LumarisGsCapture* capture);
/* Only the frame rate, bit rate and key-frame interval may change; waits at most 1.5 s. */
int32_t lumaris_gs_capture_reconfigure(LumarisGsCapture* capture, const LumarisGameStreamCaptureConfig* config);
/* The state; 5 for a null handle. */
int32_t lumaris_gs_capture_get_state(LumarisGsCapture* capture);
/* Only in state 0, 4 or 5, and never from the bridge's own queues. On 0 the handle is gone and no
 * callback runs any more; on failure it stays usable. */
int32_t lumaris_gs_capture_destroy(LumarisGsCapture* capture);

#ifdef __cplusplus
}
#endif

#endif
