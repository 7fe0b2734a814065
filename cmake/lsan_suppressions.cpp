// Leaks inside third-party libraries that the tests load, reported by LeakSanitizer at exit.
// libx265 keeps some of each encoder's buffers after closing it; libdbus keeps what Qt's platform
// integration asked of the session bus; GLib's constructor, run by the dynamic loader when
// GStreamer is loaded, keeps its quark table for the life of the process (GLib is stripped and
// built without frame pointers, so the report names no frame beyond the library itself); libsrt,
// which GStreamer's SRT plugin brings in, now and then leaves one object of its own unreleased at
// exit (stripped too).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libsrt-gnutls.so\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// GCC 12's sanitizer runtime sizes each thread's thread-local block of a library loaded at run time
// by guessing at glibc's layout: a block that malloc placed 16 bytes past a page boundary is taken
// for an old glibc's, whose size and start it reads from the 16 bytes before it, here the
// allocator's own chunk header. The leak check then scans a range that is not mapped and its
// tracer dies (a tiny block of a library loaded with GStreamer, in every thread that touches it,
// lands there in about one run in eight of a WebRTC test). Without that guess nothing goes
// unscanned: glibc allocates these blocks with malloc and keeps them in each thread's vector of
// blocks, itself allocated and reachable from the thread's control block, which is scanned.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
