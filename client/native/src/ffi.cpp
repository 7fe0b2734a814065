/*
 * Sets up logging once per process and provides the version, the error text and the release
 * function for buffers allocated here with malloc.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lumaris_native.h"
#include "native_log.hpp"

namespace {

constexpr char kVersion[] = "0.1.0";
constexpr char kNoError[] = "No error";

lumaris::service::log::OutputOptions options_from_environment() {
    lumaris::service::log::OutputOptions options;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset: "1" turns colour off, "" leaves it on.
    options.colour = no_color == nullptr || no_color[0] == '\0';
    if (const char* directives = std::getenv("SPDLOG_LEVEL")) options.directives = directives;
    return options;
}

}  // namespace

extern "C" int32_t lumaris_init(void) {
    static std::once_flag init_once;
    // Concurrent first callers wait here until the setup has finished; later calls skip it and
    // still answer 0.
    std::call_once(init_once, [] {
        namespace log = lumaris::service::log;
        if (log::install_stdout(options_from_environment()) == log::InstallResult::AlreadyInstalled) {
            log::warn("lumaris_native", "Unable to install global subscriber");
        }
        log::info("lumaris_native", "Lumaris Native library initialized");
    });
    return 0;
}

extern "C" const char* lumaris_version(void) { return kVersion; }

extern "C" char* lumaris_get_last_error(void) {
    // A fresh heap copy including the terminating NUL, 9 bytes, so the caller can release it with
    // lumaris_free_buffer, unlike the static version text.
    auto* text = static_cast<char*>(std::malloc(sizeof(kNoError)));
    if (text != nullptr) std::memcpy(text, kNoError, sizeof(kNoError));
    return text;
}

extern "C" void lumaris_free_buffer(void* buffer) { std::free(buffer); }
