#pragma once

#include <QNetworkAccessManager>

#include <exception>
#include <functional>
#include <memory>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "account/device_service.hpp"
#include "account/devices_notifier.hpp"
#include "core/clock.hpp"
#include "core/desktop_session_exit_dispatcher.hpp"
#include "core/log_service.hpp"
#include "core/preference_store.hpp"
#include "core/settings_notifier.hpp"
#include "core/update_check.hpp"
#include "engine/binary_messenger.hpp"
#include "engine/texture_registry.hpp"
#include "host/capture_viewers.hpp"
#include "host/hosting_control.hpp"
#include "peer_connection_factory.hpp"
#include "session/file_transfer_provider.hpp"
#include "signaling/signaling_service.hpp"
#include "ui/device_connector.hpp"
#include "ui/recent_connection_recorder.hpp"
#include "ui/remote_session_ports.hpp"
#include "ui/settings_controller.hpp"
#include "ui/update_prompt.hpp"
#include "ui/window_arguments.hpp"

namespace lumaris::app {

// The provider container: owns App's services and notifiers for the life of the process and
// creates each on first use. Creating the sign-in state restores the stored session (an expired
// access token is refreshed). Lives on the UI thread.
class AppContainer {
public:
    struct Parts {
        PreferenceStore& store;
        Clock& clock;
        LogService& log;
        WindowArguments window;
        // Where errors nobody else handles go (the guarded zone's handler).
        std::function<void(std::exception_ptr error)> reportUncaught;
        // Host mode: none in a process that does not host.
        HostingControl* hosting = nullptr;
        // Remote sessions, while this build has no connection service: every attempt fails.
        DeviceConnector* connector = nullptr;
        // The local capture service's viewers: none listed when absent.
        CaptureViewers* captureViewers = nullptr;
        // What hosting stands on here, checked off the loop; not checked when absent.
        HostFacilitiesCheck checkHostFacilities;
        UrlOpener openUrl;
        // Where the update check looks for the latest release.
        QString downloadSite = defaultDownloadSiteUrl();
        // The sessions the remote page shows; none while this build has no session services.
        RemoteSessionSource* remoteSessions = nullptr;
        // Lets a window close leave the open remote page.
        DesktopSessionExitDispatcher* exitDispatcher = nullptr;
        // App's side of the program's channels and its textures, where a program runs.
        std::optional<engine::BinaryMessenger> messenger;
        engine::TextureRegistry* textures = nullptr;
        // Ends the process with a status (a left monitor window); Qt's own exit when absent.
        std::function<void(int status)> exitProcess;
        // The WebRTC viewer session of a remote page, whose file channel the file browser uses;
        // none while this build has no session services.
        std::function<RemoteSessionNotifier*(const QString& sessionId)> viewerSessions;
    };

    explicit AppContainer(Parts parts);
    ~AppContainer();
    AppContainer(const AppContainer&) = delete;
    AppContainer& operator=(const AppContainer&) = delete;

    Clock& clock() { return parts_.clock; }
    LogService& log() { return parts_.log; }
    const WindowArguments& window() const { return parts_.window; }
    HostingControl* hosting() const { return parts_.hosting; }
    PreferenceStore& store() { return parts_.store; }
    const HostFacilitiesCheck& hostFacilitiesCheck() const { return parts_.checkHostFacilities; }
    const UrlOpener& openUrl() const { return parts_.openUrl; }
    const QString& downloadSite() const { return parts_.downloadSite; }
    RemoteSessionPorts remoteSession(const QString& sessionId) const {
        return parts_.remoteSessions != nullptr ? parts_.remoteSessions->sessionFor(sessionId) : RemoteSessionPorts{};
    }
    DesktopSessionExitDispatcher* exitDispatcher() const { return parts_.exitDispatcher; }
    RemoteSessionNotifier* viewerSession(const QString& sessionId) const {
        return parts_.viewerSessions ? parts_.viewerSessions(sessionId) : nullptr;
    }
    const std::optional<engine::BinaryMessenger>& messenger() const { return parts_.messenger; }
    engine::TextureRegistry* textures() const { return parts_.textures; }
    const std::function<void(int status)>& exitProcess() const { return parts_.exitProcess; }
    QNetworkAccessManager& network() { return network_; }
    DeviceConnector& connector() { return parts_.connector != nullptr ? *parts_.connector : unavailableConnector_; }
    CaptureViewers& captureViewers() {
        return parts_.captureViewers != nullptr ? *parts_.captureViewers : noCaptureViewers_;
    }
    UpdateOffers& updateOffers() { return updateOffers_; }
    RecentConnectionRecorder& recentConnections() { return recentConnections_; }
    // A monitor window connects to its target once per process.
    bool& monitorWindowHandled() { return monitorWindowHandled_; }
    // Set as the application ends, before its screens go: no event loop runs what they would
    // start from then on.
    bool applicationEnding() const { return applicationEnding_; }
    void markApplicationEnding() { applicationEnding_ = true; }
    // This device's id once the service confirmed it at registration.
    std::optional<QString> thisDeviceId() const;
    void reportUncaught(std::exception_ptr error) const;

    SettingsNotifier& settings();
    AuthNotifier& authNotifier();
    AuthService& authService();
    DevicesNotifier& devicesNotifier() { return devices_; }
    DeviceService& deviceService();
    // The application's one signaling client, on the service of the settings' server URL as it
    // was when first used. Host mode and remote sessions share it.
    SignalingService& signaling();
    // The application's one WebRTC engine; its display-media requests go to the program's screen
    // capturer, as those of the engine's plugin do.
    webrtc::PeerConnectionFactory& peerConnections();
    // Host mode, composed over the container's own services once it exists (main windows only).
    void composeHosting(HostingControl& hosting, CaptureViewers& captureViewers) {
        parts_.hosting = &hosting;
        parts_.captureViewers = &captureViewers;
    }
    // The file transfer of each viewer session, shared by the file browser and the remote page.
    FileTransferProvider& fileTransfers();

private:
    void ensureAuth();
    void abortPendingRequests();

    Parts parts_;
    QNetworkAccessManager network_;
    std::unique_ptr<webrtc::PeerConnectionFactory> peers_;
    std::unique_ptr<SettingsNotifier> settings_;
    std::unique_ptr<AuthNotifier> authNotifier_;
    std::unique_ptr<AuthService> authService_;
    DevicesNotifier devices_;
    std::unique_ptr<DeviceService> deviceService_;
    std::unique_ptr<SignalingService> signaling_;
    std::unique_ptr<FileTransferProvider> fileTransfers_;
    UnavailableDeviceConnector unavailableConnector_;
    NoCaptureViewers noCaptureViewers_;
    UpdateOffers updateOffers_;
    RecentConnectionRecorder recentConnections_{parts_.store,
                                                [this](const QString& sessionId) { return remoteSession(sessionId); }};
    bool monitorWindowHandled_ = false;
    bool applicationEnding_ = false;
};

}  // namespace lumaris::app
