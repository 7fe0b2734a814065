#pragma once

#include <QString>

#include <QCoroTask>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "connection/authorization_queue.hpp"
#include "connection/connection_error.hpp"
#include "connection/direct_connect_attempt.hpp"
#include "connection/direct_connect_options.hpp"
#include "connection/gamestream_route_selection.hpp"
#include "connection/receiver_codec_choice.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

class ConnectionManagerNotifier;

struct ConnectionServiceParts {
    SignalingService& signaling;
    const SettingsNotifier& settings;
    Clock& clock;
    ConnectionManagerNotifier& manager;
    VideoReceiverCodecQuery receiverCodecs;
    // How TCP probes reach a host; real sockets on `clock` when not given.
    GameStreamTcpConnector tcpConnector;
    // The name this installation registers under as a viewer; the machine's when empty.
    QString localHostName;
};

// The viewer's one entry for reaching a device by its id: registers as a viewer when needed,
// asks the service for the device and follows the replies to that request until the GameStream
// path was handed to the connection manager, the WebRTC path was chosen or fallen back to, or the
// attempt failed. Authorisations run one at a time, in order. Lives on the UI loop; its parts must
// outlive it.
class ConnectionService {
public:
    explicit ConnectionService(ConnectionServiceParts parts);
    // Attempts still listening stop; a pending call fails as cancelled.
    ~ConnectionService();

    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

    // The host's signaling client id, or why no connection came about. `pin` may be absent;
    // `codec` is the preferred codec ("auto", "h264", "h265", ...).
    QCoro::Task<std::expected<QString, ConnectionError>> directConnectToDevice(QString deviceId,
                                                                               std::optional<QString> pin,
                                                                               QString codec,
                                                                               DirectConnectOptions options = {});

private:
    using Lifetime = std::weak_ptr<void>;

    void pruneIdleAttempts();

    ConnectionManagerNotifier& manager_;
    GameStreamRouteSelection routes_;
    DirectConnectServices services_;
    AuthorizationQueue queue_;
    std::vector<std::shared_ptr<DirectConnectAttempt>> attempts_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
