#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/value.hpp"
#include "lumaris_native_gs_video_receiver.h"

namespace lumaris::program {

// The native video receiver of liblumaris_native, bound by name at run time. Made once per
// process; the library it came from stays loaded for the life of the process. Read-only once
// made, so any thread may call it.
class GameStreamVideoReceiverBridge {
public:
    struct Functions {
        std::uint64_t (*start)(const char* configuration) = nullptr;
        std::int32_t (*command)(std::uint64_t handle, const char* command) = nullptr;
        char* (*snapshot)(std::uint64_t handle) = nullptr;
        void (*freeString)(char* text) = nullptr;
        LumarisGsReceivedVideoFrame* (*takeFrame)(std::uint64_t handle) = nullptr;
        void (*freeFrame)(LumarisGsReceivedVideoFrame* frame) = nullptr;
        void (*stop)(std::uint64_t handle) = nullptr;
    };

    static constexpr std::int32_t kInterfaceVersion = 1;
    static constexpr std::size_t kMaxSnapshotBytes = 131'072;

    // Opens "liblumaris_native.so" in `frameworksDirectory` and binds the receiver of interface
    // version 1; null when the library, its version or any function is missing.
    static std::shared_ptr<const GameStreamVideoReceiverBridge> load(const QString& frameworksDirectory);

    explicit GameStreamVideoReceiverBridge(Functions functions) : functions_(functions) {}

    // 0 when the receiver refused the configuration.
    std::uint64_t start(const std::string& configuration) const { return functions_.start(configuration.c_str()); }
    // The receiver's result, unchanged.
    std::int32_t send(std::uint64_t handle, const std::string& command) const;
    // The receiver's status; a missing or unreadable one is a map holding only "error".
    engine::ValueMap snapshot(std::uint64_t handle) const;
    LumarisGsReceivedVideoFrame* takeFrame(std::uint64_t handle) const { return functions_.takeFrame(handle); }
    void freeFrame(LumarisGsReceivedVideoFrame* frame) const { functions_.freeFrame(frame); }
    void stop(std::uint64_t handle) const { functions_.stop(handle); }

private:
    Functions functions_;
};

}  // namespace lumaris::program
