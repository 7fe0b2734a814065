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
