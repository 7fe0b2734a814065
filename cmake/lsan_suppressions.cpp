// Leaks inside third-party libraries that the tests load, reported by LeakSanitizer at exit.
// libx265 keeps some of each encoder's buffers after closing it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
