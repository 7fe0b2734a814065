/*
 * Loads the native video receiver library at run time and wraps its C functions for C++ callers.
 * load either binds the complete set of functions or yields null, so a bridge it returns has no
 * unbound pointer. Snapshots arrive as C strings owned by the library and leave as value maps,
 * with failures reported inside the map.
 */
#include "gamestream_video_receiver_bridge.hpp"

#include <QDir>
#include <QFile>

#include <dlfcn.h>

#include <cstring>
#include <string_view>

#include "host_command_json.hpp"

namespace lumaris::program {
namespace {

template <typename Function>
bool bindReceiverFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

engine::ValueMap receiverSnapshotError(const char* sentence) {
    engine::ValueMap map;
    map.set("error", engine::Value(std::string(sentence)));
    return map;
}

}  // namespace

std::shared_ptr<const GameStreamVideoReceiverBridge> GameStreamVideoReceiverBridge::load(
    const QString& frameworksDirectory) {
    if (frameworksDirectory.isEmpty()) return nullptr;
    const QByteArray path =
        QFile::encodeName(QDir(frameworksDirectory).filePath(QStringLiteral("liblumaris_native.so")));
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call, and
    // RTLD_LOCAL keeps its names from resolving symbols in libraries loaded afterwards.
    void* library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    std::int32_t (*version)() = nullptr;
    Functions functions;
    // The order matters: the version function is called only once it is bound, and the remaining
    // names are looked up only when the version matches.
    const bool bound = bindReceiverFunction(library, "lumaris_gs_video_receiver_abi_version", version) &&
                       version() == kInterfaceVersion &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_start", functions.start) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_command", functions.command) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_snapshot", functions.snapshot) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_string_free", functions.freeString) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_take_frame", functions.takeFrame) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_frame_free", functions.freeFrame) &&
                       bindReceiverFunction(library, "lumaris_gs_video_receiver_stop", functions.stop);
    if (!bound) {
        dlclose(library);
        return nullptr;
    }
    // The library handle is deliberately left open, because the copied pointers lead into its
    // code.
    return std::make_shared<const GameStreamVideoReceiverBridge>(functions);
}

std::int32_t GameStreamVideoReceiverBridge::send(std::uint64_t handle, const std::string& command) const {
    return functions_.command(handle, command.c_str());
}

engine::ValueMap GameStreamVideoReceiverBridge::snapshot(std::uint64_t handle) const {
    char* text = functions_.snapshot(handle);
    if (text == nullptr) return receiverSnapshotError("Native video receiver returned no snapshot");
    // The text goes back through the library's own free function on every return below; the map
    // holds copies and outlives it.
    const std::unique_ptr<char, void (*)(char*)> owned(text, functions_.freeString);
    // Reads at most one byte past the limit: a text of 200,000 bytes gives a view of 131,073, just
    // enough for decodeHostAnswer to refuse it as too long.
    const std::string_view view(text, strnlen(text, kMaxSnapshotBytes + 1));
    // The host answer's rules are the snapshot's: UTF-8, at most 128 KiB, one JSON object.
    auto map = decodeHostAnswer(view);
    if (!map) return receiverSnapshotError("Native video receiver returned an invalid snapshot");
    return std::move(*map);
}

}  // namespace lumaris::program
