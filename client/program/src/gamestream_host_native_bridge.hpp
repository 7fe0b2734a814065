#pragma once

#include <QString>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/value.hpp"

namespace lumaris::program {

// The two host-command functions of liblumaris_native.
struct HostCommandFunctions {
    // Takes a NUL-terminated UTF-8 JSON request; returns a new NUL-terminated answer or null.
    char* (*command)(const char* request) = nullptr;
    // Releases an answer of `command`.
    void (*freeString)(char* answer) = nullptr;
};

// The error of loading the library; its message is what callers are answered.
struct NativeError {
    QString message;
};

// Opens the library and finds the two functions; fails with the message to answer.
using HostCommandLoader = std::function<std::expected<HostCommandFunctions, NativeError>()>;

// Opens "liblumaris_native.so" in `frameworksDirectory` with immediate binding and local
// symbols. An empty directory is an unavailable one. The library is never closed once its
// functions were found.
HostCommandLoader frameworksHostCommandLoader(QString frameworksDirectory);

// The bundle's Frameworks directory beside the running executable's directory, or empty when
// it does not exist.
QString bundleFrameworksDirectory();

// Binds the library's host commands on first use; a failed load leaves it unbound, so that the
// next use tries again. One per process. Thread-safe.
class MacOSGameStreamHostNativeBridge {
public:
    explicit MacOSGameStreamHostNativeBridge(HostCommandLoader loader) : loader_(std::move(loader)) {}
    MacOSGameStreamHostNativeBridge(const MacOSGameStreamHostNativeBridge&) = delete;
    MacOSGameStreamHostNativeBridge& operator=(const MacOSGameStreamHostNativeBridge&) = delete;

    std::expected<void, NativeError> loadIfNeeded();
    bool isLoaded() const;

    // Runs one host command: loads the library if needed, sends {"method", "arguments"} as JSON
    // and answers the library's answer as a map, or {"success": false, "error": text} for every
    // failure on the way. Blocks until the library answered; call it from the host queue only.
    engine::ValueMap execute(std::string_view method, const engine::ValueMap& arguments);

private:
    HostCommandLoader loader_;
    mutable std::mutex lock_;
    std::optional<HostCommandFunctions> functions_;
};

// What quitting does with the native host: `stop` with ABI version 2 when the host functions are
// bound, nothing otherwise (the library is never opened for it). The answer is discarded.
void stopForApplicationTermination(MacOSGameStreamHostNativeBridge& bridge);

}  // namespace lumaris::program
