/* Opens liblumaris_native by path and exercises one behaviour of its C interface, as the
 * program and the application do. Results go to standard output as "probe: " lines, next
 * to whatever the library logs there.  Usage: c_probe <library path> <mode> */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lumaris_native_capture_health.h"

/* dlsym yields bare addresses, so the compiler cannot check these types against the library; a
   changed signature there must be changed here by hand. */
typedef int32_t (*init_fn)(void);
typedef const char* (*version_fn)(void);
typedef char* (*last_error_fn)(void);
typedef void (*free_fn)(void*);
typedef int32_t (*audio_init_fn)(void);
typedef int32_t (*audio_submit_fn)(const uint8_t*, uint32_t);
typedef int32_t (*health_status_fn)(LumarisMacOSCaptureHealthStatus*);
typedef uint64_t (*health_begin_start_fn)(void);

/* Set once in main before any mode runs, then only read, also by the init threads. */
static void* library;

static void* symbol(const char* name) {
    void* fn = dlsym(library, name);
    if (fn == NULL) {
        /* Flushed at once, so that the missing name gets out even if the process does not reach
           its normal end. */
        printf("probe: missing symbol %s\n", name);
        fflush(stdout);
    }
    return fn;
}

static void print_health(const char* label, int32_t result, const LumarisMacOSCaptureHealthStatus* s) {
    /* The C interface test searches for these lines word for word, so format and test change
       together. */
    printf("probe: %s %d size %u state %d reason %d remaining %u generation %llu in-flight %d orphaned %d\n", label,
           result, s->struct_size, s->state, s->reason, s->remaining_ms, (unsigned long long)s->generation,
           s->transition_in_flight, s->orphaned_transition);
}

/* The status record as a caller may hand it in: larger than the library's, bytes preset. */
static int bytes_from(const uint64_t* words, size_t from, size_t to, uint8_t value) {
    const uint8_t* bytes = (const uint8_t*)words;
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != value) return 0;
    }
    return 1;
}

/* The order matters: the fresh state has to be read before begin_start changes the breaker, which
   lives as long as the process. The size checks come last and use a separate buffer. */
static void capture_health(void) {
    health_status_fn status = (health_status_fn)symbol("lumaris_macos_capture_health_status");
    health_begin_start_fn begin_start = (health_begin_start_fn)symbol("lumaris_macos_capture_health_begin_start");
    LumarisMacOSCaptureHealthStatus record;
    memset(&record, 0, sizeof(record));
    /* The size is an input as well, telling the library how much room the caller has. */
    record.struct_size = 32;
    print_health("fresh", status(&record), &record);
    printf("probe: begin_start %llu\n", (unsigned long long)begin_start());
    print_health("started", status(&record), &record);
    printf("probe: null %d\n", status(NULL));

    /* Forty bytes, eight more than the record, in 64-bit words so that the buffer is aligned for
       the record's 64-bit generation. */
    uint64_t words[5];
    /* A known pattern makes each byte the library writes visible afterwards. */
    memset(words, 0xAB, sizeof(words));
    ((LumarisMacOSCaptureHealthStatus*)words)->struct_size = 31;
    int32_t result = status((LumarisMacOSCaptureHealthStatus*)words);
    /* Starts at byte 4 because the probe itself has just overwritten the first four with the size. */
    printf("probe: size-31 %d untouched %d\n", result, bytes_from(words, 4, sizeof(words), 0xAB));
    ((LumarisMacOSCaptureHealthStatus*)words)->struct_size = 40;
    result = status((LumarisMacOSCaptureHealthStatus*)words);
    /* Bytes 32 to 39 lie past the library's record and must still hold the pattern. */
    printf("probe: size-40 %d size %u tail-untouched %d\n", result,
           ((LumarisMacOSCaptureHealthStatus*)words)->struct_size, bytes_from(words, 32, sizeof(words), 0xAB));
}

static void* init_from_thread(void* result) {
    *(int32_t*)result = ((init_fn)symbol("lumaris_init"))();
    return NULL;
}

static int run(const char* mode) {
    init_fn init = (init_fn)symbol("lumaris_init");
    if (strcmp(mode, "init-twice") == 0) {
        int32_t first = init();
        int32_t second = init();
        printf("probe: init %d %d\n", first, second);
    } else if (strcmp(mode, "init-threads") == 0) {
        pthread_t threads[2];
        /* Preset to a value other than 0, so a thread that stored no result shows up in the
           output. */
        int32_t results[2] = {-5, -5};
        /* Both threads are started before either is joined, so the two calls can overlap; joining
           in the same loop would run them one after the other. */
        for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, init_from_thread, &results[i]);
        /* The threads write into this function's array, so it must not be read or left before both
           have ended. */
        for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
        printf("probe: init %d %d\n", results[0], results[1]);
    } else if (strcmp(mode, "log-levels") == 0) {
        /* lumaris_init logs one INFO line; the audio stub logs one ERROR line. */
        init();
        ((audio_init_fn)symbol("lumaris_gamestream_audio_initialize"))();
        printf("probe: done\n");
    } else if (strcmp(mode, "version") == 0) {
        version_fn version = (version_fn)symbol("lumaris_version");
        const char* first = version();
        const char* second = version();
        printf("probe: version %s same-pointer %d\n", first, first == second);
    } else if (strcmp(mode, "last-error") == 0) {
        last_error_fn last_error = (last_error_fn)symbol("lumaris_get_last_error");
        free_fn free_buffer = (free_fn)symbol("lumaris_free_buffer");
        char* first = last_error();
        char* second = last_error();
        printf("probe: last-error [%s] [%s] distinct %d\n", first, second, first != second);
        /* Both texts are held until here, because an allocator may reuse a freed address and the
           pointers could then be equal without being shared. */
        free_buffer(first);
        free_buffer(second);
        /* Freeing null must be harmless: the "freed" line appears only if the process survives
           this call. */
        free_buffer(NULL);
        printf("probe: freed\n");
    } else if (strcmp(mode, "audio-submit") == 0) {
        /* One byte longer than the largest accepted packet, so the oversized call still passes a
           real buffer of the stated length. */
        static uint8_t packet[16385];
        audio_submit_fn submit = (audio_submit_fn)symbol("lumaris_gamestream_audio_submit");
        init();
        printf("probe: null %d\n", submit(NULL, 16));
        /* Standard output to a pipe is buffered in blocks. Flushing after each result keeps it in
           its place among the library's log lines, whose positions the test compares. */
        fflush(stdout);
        printf("probe: 16385 %d\n", submit(packet, 16385));
        fflush(stdout);
        printf("probe: 16384 %d\n", submit(packet, 16384));
    } else if (strcmp(mode, "capture-health") == 0) {
        capture_health();
    } else {
        printf("probe: unknown mode %s\n", mode);
        return 2;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <library> <mode>\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves the library's functions at load time, so an unresolved one fails here and
       not in the middle of a mode. RTLD_LOCAL keeps its symbols out of the global scope; they are
       reached through the handle. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("probe: dlopen failed: %s\n", dlerror());
        return 1;
    }
    int status = run(argv[2]);
    fflush(stdout);
    return status;
}
