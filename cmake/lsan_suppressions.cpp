// Leaks inside third-party libraries that the tests load, reported by LeakSanitizer at exit.
// libx265 keeps some of each encoder's buffers after closing it; libdbus keeps what Qt's platform
// integration asked of the session bus.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n"
           "leak:libdbus-1.so\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
