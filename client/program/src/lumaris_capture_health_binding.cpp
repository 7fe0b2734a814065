/*
 * Looks up C functions in an already loaded shared library and forwards calls to them. Each public
 * call goes through bound(), which returns the cached table or tries to build it, so callers need
 * no set-up step and may start before the library is there. The table is published whole or not at
 * all: a failed attempt leaves nothing behind, and a successful one is kept until the binding is
 * destroyed.
 */
#include "lumaris_capture_health_binding.hpp"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace lumaris::program {

struct LumarisCaptureHealthBinding::Symbols {
    struct Close {
        void operator()(void* handle) const { dlclose(handle); }
    };
    // The handle counts as a reference of its own, even with RTLD_NOLOAD, so the library stays
    // mapped and the pointers below stay valid as long as this table exists.
    std::unique_ptr<void, Close> library;
    decltype(&lumaris_macos_capture_health_status) status = nullptr;
    decltype(&lumaris_macos_capture_health_begin_start) beginStart = nullptr;
    decltype(&lumaris_macos_capture_health_begin_stop) beginStop = nullptr;
    decltype(&lumaris_macos_capture_health_finish_transition) finishTransition = nullptr;
    decltype(&lumaris_macos_capture_health_report_failure) reportFailure = nullptr;
    decltype(&lumaris_macos_capture_health_report_usable_frame) reportUsableFrame = nullptr;
};

namespace {

template <typename Function>
Function find(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

LumarisCaptureHealthBinding::LumarisCaptureHealthBinding(QString frameworksDirectory)
    : frameworksDirectory_(std::move(frameworksDirectory)) {}

LumarisCaptureHealthBinding::~LumarisCaptureHealthBinding() = default;

const LumarisCaptureHealthBinding::Symbols* LumarisCaptureHealthBinding::bound() {
    // Covers the binding alone. The calls into the library run after it is released, which works
    // because symbols_ is set once and not replaced, so the returned pointer stays valid for the
    // binding's lifetime.
    std::lock_guard lock(mutex_);
    if (symbols_) return symbols_.get();
    // QDir would read an empty path as the current directory.
    if (frameworksDirectory_.isEmpty()) return nullptr;
    const QByteArray path =
        QFile::encodeName(QDir(frameworksDirectory_).filePath(QStringLiteral("liblumaris_native.so")));
    // RTLD_NOLOAD answers a handle only for a library that is already loaded, and never loads it.
    std::unique_ptr<void, Symbols::Close> library(dlopen(path.constData(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD));
    if (!library) return nullptr;
    auto symbols = std::make_unique<Symbols>();
    auto* handle = library.get();
    symbols->status = find<decltype(symbols->status)>(handle, "lumaris_macos_capture_health_status");
    symbols->beginStart = find<decltype(symbols->beginStart)>(handle, "lumaris_macos_capture_health_begin_start");
    symbols->beginStop = find<decltype(symbols->beginStop)>(handle, "lumaris_macos_capture_health_begin_stop");
    symbols->finishTransition =
        find<decltype(symbols->finishTransition)>(handle, "lumaris_macos_capture_health_finish_transition");
    symbols->reportFailure =
        find<decltype(symbols->reportFailure)>(handle, "lumaris_macos_capture_health_report_failure");
    symbols->reportUsableFrame =
        find<decltype(symbols->reportUsableFrame)>(handle, "lumaris_macos_capture_health_report_usable_frame");
    // The status function may be missing; its callers do without it.
    if (!symbols->beginStart || !symbols->beginStop || !symbols->finishTransition || !symbols->reportFailure ||
        !symbols->reportUsableFrame) {
        // Both locals are dropped here: the handle is closed and the next use tries again.
        return nullptr;
    }
    // Ownership moves into the table only after all the required names were found.
    symbols->library = std::move(library);
    symbols_ = std::move(symbols);
    return symbols_.get();
}

bool LumarisCaptureHealthBinding::resolve() {
    return bound() != nullptr;
}

std::uint64_t LumarisCaptureHealthBinding::beginStart() {
    const auto* symbols = bound();
    return symbols != nullptr ? symbols->beginStart() : 0;
}

std::uint64_t LumarisCaptureHealthBinding::beginStop(std::uint64_t token) {
    const auto* symbols = bound();
    return symbols != nullptr ? symbols->beginStop(token) : 0;
}

void LumarisCaptureHealthBinding::finishTransition(std::uint64_t token) {
    if (const auto* symbols = bound()) symbols->finishTransition(token);
}

void LumarisCaptureHealthBinding::reportFailure(std::uint64_t token, std::uint32_t reason, bool keep) {
    if (const auto* symbols = bound()) symbols->reportFailure(token, reason, keep ? 1 : 0);
}

void LumarisCaptureHealthBinding::reportUsableFrame(std::uint64_t token) {
    if (const auto* symbols = bound()) symbols->reportUsableFrame(token);
}

std::optional<LumarisMacOSCaptureHealthStatus> LumarisCaptureHealthBinding::status() {
    const auto* symbols = bound();
    if (symbols == nullptr || symbols->status == nullptr) return std::nullopt;
    LumarisMacOSCaptureHealthStatus status{};
    // Set before the call, after the braces have zeroed the struct, so the library receives a
    // filled-in size and no stray values.
    status.struct_size = sizeof(LumarisMacOSCaptureHealthStatus);
    if (symbols->status(&status) != 0) return std::nullopt;
    return status;
}

}  // namespace lumaris::program
