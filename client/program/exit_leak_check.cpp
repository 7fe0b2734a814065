// The program ends without unwinding App's pending work (a hosting start still waiting for the
// native host, a reconnect timer): App has no orderly shutdown by design, so a leak check at exit
// would report only that. The leaks of App's parts are checked by their own tests.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
