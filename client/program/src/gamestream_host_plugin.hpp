#pragma once

#include "engine/method_channel.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_queue.hpp"

namespace lumaris::program {

// Where host commands go: the process's serial host queue and its bridge to liblumaris_native.
// Both outlive every plugin that uses them.
struct HostCommandRoute {
    HostCommandQueue& queue;
    MacOSGameStreamHostNativeBridge& bridge;
};

// The channel "lumaris_remote/gamestream_host": App's host commands, each run on the host queue
// through the bridge in the order received, each answered with a map on the main thread (a
// failure too, as {"success": false, "error"}). Methods outside the host's nine answer not
// implemented. Main thread only.
class MacOSGameStreamHostPlugin {
public:
    static constexpr const char* kChannelName = "lumaris_remote/gamestream_host";

    MacOSGameStreamHostPlugin(engine::BinaryMessenger messenger, HostCommandRoute route);
    ~MacOSGameStreamHostPlugin();
    MacOSGameStreamHostPlugin(const MacOSGameStreamHostPlugin&) = delete;
    MacOSGameStreamHostPlugin& operator=(const MacOSGameStreamHostPlugin&) = delete;

private:
    engine::MethodChannel channel_;
};

}  // namespace lumaris::program
