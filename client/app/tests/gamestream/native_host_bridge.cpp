/*
 * Loads the native library into the test process, looks up its C functions by name and wraps them
 * for the tests. Commands go in and replies come out as JSON text, and call() needs the bridge to
 * be open.
 */
#include "native_host_bridge.hpp"

#include <QJsonDocument>

#include <dlfcn.h>

#include "lumaris_native_capture_health.h"

namespace lumaris::app::testing {

NativeHostBridge::NativeHostBridge() {
    // Set before loading, so the library finds it from its first code on.
    qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");
    handle_ = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    command_ = reinterpret_cast<char* (*)(const char*)>(dlsym(handle_, "lumaris_gs_host_command_json"));
    free_ = reinterpret_cast<void (*)(char*)>(dlsym(handle_, "lumaris_gs_host_string_free"));
}

QJsonObject NativeHostBridge::call(const QString& method, QJsonObject arguments) const {
    // Added to each command, replacing a value the caller may have put there.
    arguments.insert(QStringLiteral("abi_version"), 2);
    const QByteArray command =
        QJsonDocument(QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("arguments"), arguments}})
            .toJson(QJsonDocument::Compact);
    char* reply = command_(command.constData());
    // QByteArray copies the reply, so it can go back to the library's own free function. Text that
    // is no JSON object gives an empty object.
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray(reply)).object();
    free_(reply);
    return answer;
}

GameStreamFecReconstruct NativeHostBridge::fecReconstruct() const {
    if (handle_ == nullptr) return {};
    return nativeFecReconstruct(
        reinterpret_cast<LumarisFecReconstructFunction>(dlsym(handle_, "lumaris_fec_reconstruct")));
}

bool NativeHostBridge::captureBacksOff() const {
    constexpr std::int32_t kBackingOff = 1;
    const auto status = reinterpret_cast<decltype(&lumaris_macos_capture_health_status)>(
        dlsym(handle_, "lumaris_macos_capture_health_status"));
    LumarisMacOSCaptureHealthStatus health{.struct_size = sizeof(LumarisMacOSCaptureHealthStatus)};
    return status != nullptr && status(&health) == 0 && health.state == kBackingOff;
}

const NativeHostBridge& nativeHostBridge() {
    // Opened on first use, and only once even if threads race for it.
    static const NativeHostBridge opened;
    return opened;
}

}  // namespace lumaris::app::testing
