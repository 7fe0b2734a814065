#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lumaris_native_capture_health.h"

namespace lumaris::program {

// The capture-health breaker of liblumaris_native, as the screen capturer reaches it. The six
// functions are bound only from the copy of the library that App has already loaded from the
// bundle's Frameworks directory: this never loads the library and never takes the names from
// the process's global symbol scope, where any other library could have put them. A failed
// binding is tried again on every later use; once bound it stays. While unbound every call is
// skipped: starts and stops are refused (token 0) and there is no status. Any thread.
class LumarisCaptureHealthBinding {
public:
    // `frameworksDirectory` empty: nothing is ever bound.
    explicit LumarisCaptureHealthBinding(QString frameworksDirectory);
    ~LumarisCaptureHealthBinding();
    LumarisCaptureHealthBinding(const LumarisCaptureHealthBinding&) = delete;
    LumarisCaptureHealthBinding& operator=(const LumarisCaptureHealthBinding&) = delete;

    // Binds if needed; whether the transition functions are bound.
    bool resolve();

    std::uint64_t beginStart();
    std::uint64_t beginStop(std::uint64_t token);
    void finishTransition(std::uint64_t token);
    // `keep`: the system call may still be hanging, so the transition stays open as an orphan.
    void reportFailure(std::uint64_t token, std::uint32_t reason, bool keep);
    void reportUsableFrame(std::uint64_t token);
    // None while unbound, without the status function, or when the library refuses the read.
    std::optional<LumarisMacOSCaptureHealthStatus> status();

private:
    struct Symbols;
    // The bound functions, or none.
    const Symbols* bound();

    const QString frameworksDirectory_;
    std::mutex mutex_;
    std::unique_ptr<Symbols> symbols_;
};

}  // namespace lumaris::program
