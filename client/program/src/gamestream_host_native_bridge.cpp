/*
 * Opens the native host library on first use and exchanges JSON commands with it. The loader
 * callback yields two function pointers, which the bridge binds under its lock and keeps. From
 * then on execute encodes a request, calls the library, copies and frees the answer, and decodes
 * the copy. A failure at one of these steps becomes a failure map.
 */
#include "gamestream_host_native_bridge.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

#include <cstring>

#include "host_command_json.hpp"

namespace lumaris::program {
namespace {

QString loaderError(const char* otherwise) {
    // dlerror hands out a pending message once and then returns null, so it is called a single
    // time and its result kept.
    const char* text = dlerror();
    return QString::fromLocal8Bit(text != nullptr ? text : otherwise);
}

}  // namespace

HostCommandLoader frameworksHostCommandLoader(QString frameworksDirectory) {
    return [directory = std::move(frameworksDirectory)]() -> std::expected<HostCommandFunctions, NativeError> {
        // Qt takes an empty path as the working directory, so without this check the library would
        // be looked for there.
        if (directory.isEmpty())
            return std::unexpected(NativeError{QStringLiteral("Application Frameworks directory is unavailable")});
        const QByteArray path = QFile::encodeName(QDir(directory).filePath(QStringLiteral("liblumaris_native.so")));
        void* library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return std::unexpected(NativeError{QStringLiteral("Could not load native GameStream host: ") +
                                               loaderError("unknown dlopen error")});
        }
        HostCommandFunctions functions{
            .command = reinterpret_cast<char* (*)(const char*)>(dlsym(library, "lumaris_gs_host_command_json")),
            .freeString = reinterpret_cast<void (*)(char*)>(dlsym(library, "lumaris_gs_host_string_free")),
        };
        if (functions.command == nullptr || functions.freeString == nullptr) {
            // Read before dlclose, which may replace the pending loader message.
            const QString reason = loaderError("missing host ABI");
            dlclose(library);
            return std::unexpected(NativeError{QStringLiteral("Native GameStream host ABI is unavailable: ") + reason});
        }
        return functions;
    };
}

QString bundleFrameworksDirectory() {
    // With the executable in /opt/app/bin this gives /opt/app/Frameworks, cleanPath having folded
    // the "..".
    const QDir frameworks(QCoreApplication::applicationDirPath() + QStringLiteral("/../Frameworks"));
    return frameworks.exists() ? QDir::cleanPath(frameworks.absolutePath()) : QString();
}

// The lock is held during the whole load, so concurrent first callers wait and then find the
// functions bound instead of opening the library again.
std::expected<void, NativeError> MacOSGameStreamHostNativeBridge::loadIfNeeded() {
    const std::lock_guard guard(lock_);
    if (functions_) return {};
    auto loaded = loader_();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    functions_ = *loaded;
    return {};
}

bool MacOSGameStreamHostNativeBridge::isLoaded() const {
    const std::lock_guard guard(lock_);
    return functions_.has_value();
}

engine::ValueMap MacOSGameStreamHostNativeBridge::execute(std::string_view method, const engine::ValueMap& arguments) {
    if (auto loaded = loadIfNeeded(); !loaded) return hostFailure(loaded.error().message.toStdString());
    auto request = encodeHostCommand(method, arguments);
    if (!request) return hostFailure(std::move(request.error()));
    // Set once and never changed afterwards, so they are read without the lock.
    const HostCommandFunctions functions = *functions_;
    // Runs without lock_, so the bridge itself does not keep two commands apart.
    char* answer = functions.command(request->c_str());
    if (answer == nullptr) return hostFailure("Native macOS GameStream host returned no response");
    // One byte past the limit is enough to refuse an answer; an oversized one is never copied whole.
    const std::string text(answer, strnlen(answer, kMaxHostAnswerBytes + 1));
    // The library allocated the answer, so its own function releases it, and only once the text is
    // copied.
    functions.freeString(answer);
    auto decoded = decodeHostAnswer(text);
    if (!decoded) return hostFailure(std::move(decoded.error()));
    return std::move(*decoded);
}

void stopForApplicationTermination(MacOSGameStreamHostNativeBridge& bridge) {
    if (!bridge.isLoaded()) return;
    (void)bridge.execute("stop", {{"abi_version", 2}});
}

}  // namespace lumaris::program
