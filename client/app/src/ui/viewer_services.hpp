#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"
#include "connection/gamestream_session_start_up.hpp"
#include "engine/binary_messenger.hpp"
#include "gamestream/gamestream_session_provider.hpp"
#include "host/native_bridge.hpp"
#include "session/remote_session_provider.hpp"
#include "session/viewer_ice_configuration.hpp"
#include "ui/device_connector.hpp"
#include "ui/remote_connection_port.hpp"
#include "ui/remote_session_ports.hpp"
#include "ui/remote_viewer_port.hpp"
#include "ui/viewer_session_links.hpp"
#include "ui/viewer_webrtc_sessions.hpp"

namespace lumaris::app {

class AppContainer;

struct ViewerServicesParts {
    // liblumaris_native as the UI loop bound it, when it opened: decryption and parity repair.
    NativeBridge* native = nullptr;
    // Where each GameStream receive worker binds the library's decryption and repair on its own.
    QString nativeLibraryPath = bundledNativeLibraryPath();
    // The configuration of each new peer connection of a viewer session.
    std::function<webrtc::PeerConnectionConfiguration()> iceConfiguration = loadViewerIceConfiguration;
};

// The viewer side of the application: the connection manager and direct connect, the WebRTC
// viewer sessions (one per session id, which is the host's signaling client id), and the
// GameStream start-up with the program's decoder and audio player behind the engine's channels,
// all over the container's signaling client, WebRTC engine, sign-in, settings, clock and textures. Made on first
// use; closes the signaling client when the user signs out. UI thread; attached to its container
// once, before first use, and destroyed before it.
class ViewerServices final : public QObject, public DeviceConnector, public RemoteSessionSource {
    Q_OBJECT

public:
    explicit ViewerServices(ViewerServicesParts parts = {});
    ~ViewerServices() override;

    void attach(AppContainer& container);

    QCoro::Task<std::expected<QString, QString>> directConnectToDevice(QString deviceId, QString pin,
                                                                       QString codec) override;
    void setReconnectInfo(const QString& sessionId, const QString& deviceId, const QString& pin,
                          const QString& hostPlatform) override;
    RemoteSessionPorts sessionFor(const QString& sessionId) override;

    ConnectionManagerNotifier& manager();
    RemoteSessionNotifier& viewerSession(const QString& sessionId);

private:
    struct Composition;

    Composition& composed();
    NotifierRemoteViewerSession& viewerPort(const QString& sessionId);
    void onAuthChanged();

    ViewerServicesParts parts_;
    AppContainer* container_ = nullptr;
    // Where the GameStream decoders are reached when no program runs: every call fails, and the
    // connection falls back to WebRTC.
    std::unique_ptr<engine::EngineMessenger> detachedMessenger_;
    std::unique_ptr<Composition> composition_;
    bool signedIn_ = false;
};

}  // namespace lumaris::app
