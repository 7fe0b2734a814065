/*
 * Forwards the permission checks and requests to the native bridge and keeps no answer, so each
 * check asks the bridge again. An empty optional is passed on unchanged. The bridge is held by
 * reference and must outlive this object.
 */
#pragma once

#include "host/native_bridge.hpp"
#include "ui/settings_controller.hpp"

namespace lumaris::app {

// The host permissions as the native library reports and requests them.
class NativeHostPermissions final : public HostPermissions {
public:
    explicit NativeHostPermissions(NativeBridge& native) : native_(native) {}

    std::optional<bool> hasScreenCapturePermission() const override { return native_.hasScreenCapturePermission(); }
    std::optional<bool> hasInputPermission() const override { return native_.hasInputPermission(); }
    void requestScreenCapturePermission() override { native_.requestScreenCapturePermission(); }
    void requestInputPermission() override { native_.requestInputPermission(); }

private:
    NativeBridge& native_;
};

}  // namespace lumaris::app
