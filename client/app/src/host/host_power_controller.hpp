#pragma once

#include "host/native_bridge.hpp"

namespace lumaris::app {

// The power assertions of host mode. Each answers false when the native library is not loaded or
// the call fails. UI thread.
class HostPowerController {
public:
    virtual ~HostPowerController() = default;

    // Keeps the idle system awake while the host waits for viewers.
    virtual bool keepHostReachable() = 0;
    virtual bool clearHostReachable() = 0;
    // Keeps the display awake while a viewer is admitted.
    virtual bool activateRemoteDisplay() = 0;
    virtual bool clearRemoteDisplay() = 0;
};

// The power assertions of liblumaris_native. `native` must outlive it.
class NativeHostPowerController final : public HostPowerController {
public:
    explicit NativeHostPowerController(NativeBridge& native) : native_(native) {}

    bool keepHostReachable() override { return native_.keepHostReachable(); }
    bool clearHostReachable() override { return native_.clearHostReachable(); }
    bool activateRemoteDisplay() override { return native_.keepDisplayActive(); }
    bool clearRemoteDisplay() override { return native_.clearDisplayActive(); }

private:
    NativeBridge& native_;
};

}  // namespace lumaris::app
