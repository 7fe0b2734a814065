#pragma once

#include "engine/method_channel.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "host_command_queue.hpp"
#include "timer_source.hpp"

namespace lumaris::program {

// Where host commands go: the process's serial host queue and its bridge to liblumaris_native,
// and the timers that keep the time limits App asks for on a thread of their own, however long
// the main thread is held (without them no command is limited).
// All outlive every plugin that uses them.
struct HostCommandRoute {
    HostCommandQueue& queue;
    MacOSGameStreamHostNativeBridge& bridge;
    platform::TimerSource* deadlines = nullptr;
};

// The channel "lumaris_remote/gamestream_host": App's host commands, each run on the host queue
// through the bridge in the order received, each answered with a map (a failure too, as
// {"success": false, "error"}). A command whose arguments carry "time_limit_ms" (a positive
// integer, not passed on to the host) is answered with the error "time_limit_exceeded" instead
// when the host has not answered that long after the command was received; the host's late
// answer is dropped. Methods outside the host's nine answer not implemented. Main thread only.
class MacOSGameStreamHostPlugin {
public:
    static constexpr const char* kChannelName = "lumaris_remote/gamestream_host";
    static constexpr const char* kTimeLimitKey = "time_limit_ms";
    static constexpr const char* kTimeLimitExceeded = "time_limit_exceeded";

    MacOSGameStreamHostPlugin(engine::BinaryMessenger messenger, HostCommandRoute route);
    ~MacOSGameStreamHostPlugin();
    MacOSGameStreamHostPlugin(const MacOSGameStreamHostPlugin&) = delete;
    MacOSGameStreamHostPlugin& operator=(const MacOSGameStreamHostPlugin&) = delete;

private:
    engine::MethodChannel channel_;
};

}  // namespace lumaris::program
