#pragma once

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "connection/device_info.hpp"
#include "connection/direct_gamestream_endpoint.hpp"
#include "connection/gamestream_tcp_probe.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"

namespace lumaris::app {

class ConnectionManagerNotifier;

// An accepted host's endpoint record and what the direct-connect attempt knows about it.
struct GameStreamFastPathRequest {
    QString viewerClientId;
    HostDevicePinCredential credential;
    bool recoveryOnly = false;
    QString deviceId;
    DirectGameStreamEndpoint endpoint;
    std::optional<QString> pin;
    std::optional<std::int64_t> recoveryEpoch;
    std::optional<int> initialBitrateKbps;
    std::optional<int> targetBitrateKbps;
    std::optional<int> initialFps;
    std::optional<int> targetFps;
    // The codec for the hand-over.
    QString codec;
    // The direct-connect attempt's own currency.
    std::function<bool()> isCurrent;
};

// Decides how the viewer reaches an accepted host's GameStream service: directly over TCP to an
// address that answers a probe (a private one first), or over the public UDP candidates with
// setup requests relayed through signaling; then hands the connect target to the manager.
// Lives on the UI loop.
class GameStreamRouteSelection {
public:
    GameStreamRouteSelection(const SettingsNotifier& settings, Clock& clock, ConnectionManagerNotifier& manager,
                             GameStreamTcpConnector connect);

    // True when the GameStream connect went to the manager (an ordinary attempt does not wait for
    // it; a recovery-only attempt answers its result); false when the caller should use WebRTC.
    QCoro::Task<bool> start(GameStreamFastPathRequest request);

private:
    QCoro::Task<bool> selectAndHandOver(GameStreamFastPathRequest request);
    bool isCurrent(const GameStreamFastPathRequest& request) const;

    const SettingsNotifier& settings_;
    Clock& clock_;
    ConnectionManagerNotifier& manager_;
    const GameStreamTcpConnector connect_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
