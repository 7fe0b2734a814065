#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "engine/binary_messenger.hpp"
#include "host/capture_service_client.hpp"
#include "host/gamestream_host_controller.hpp"
#include "host/host_capture_health.hpp"
#include "host/host_clipboard_service.hpp"
#include "host/host_file_service.hpp"
#include "host/host_gamestream_control_relay.hpp"
#include "host/host_power_controller.hpp"
#include "host/host_service.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_configuration.hpp"
#include "host/host_webrtc_transport.hpp"
#include "host/native_bridge.hpp"
#include "peer_connection_factory.hpp"
#include "signaling/signaling_service.hpp"
#include "ui/host_memory_release.hpp"

namespace lumaris::app {

struct HostServicesParts {
    // The application's one signaling client.
    SignalingService& signaling;
    // The bridge the entry point initialised; host mode's power, capture health and permissions.
    NativeBridge& native;
    // App's side of the program's channels: the native GameStream host answers on it.
    engine::BinaryMessenger messenger;
    webrtc::PeerConnectionFactory& peers;
    Clock& clock;
    // The registration's device name and the native host's server name.
    QString hostName;
    // Where the viewer may browse and where its Desktop uploads go: the user's own home (HOME, or
    // the password database's where HOME names none), without the program's own directories.
    HostFileLocations files = userFileLocations();
    CaptureServiceClientOptions captureService = {};
    // The settings' clipboard switch, read whenever a viewer's clipboard channel opens.
    std::function<bool()> clipboardSyncEnabled = [] { return true; };
    // Every host connection's configuration; tests meet their viewer on loopback.
    std::function<webrtc::PeerConnectionConfiguration()> peerConfiguration = hostPeerConfiguration;

    static HostFileLocations userFileLocations();
};

// Host mode as the application runs it: HostService over the signaling client and the native
// GameStream host behind the program's host channel, the viewer registry, the WebRTC transport
// that carries the captured screen, the file service on the file owner's channel, and the local
// capture service's client (connected only where such a service runs), and the return of a finished
// session's freed memory; what the viewers' messages lead them to log goes through one set of
// records for as long as it lives. UI thread; the parts must outlive it.
class HostServices {
public:
    explicit HostServices(HostServicesParts parts);
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    HostService& host() { return *host_; }
    CaptureViewers& captureViewers() { return captureService_; }
    HostViewerService& viewers() { return *viewers_; }
    HostWebRtcTransport& transport() { return *transport_; }
    HostFileService& files() { return files_; }

private:
    // Each goes before the parts it uses.
    const std::shared_ptr<HostViewerRecords> records_;
    NativeHostPowerController power_;
    NativeHostCaptureCircuit captureCircuit_;
    const std::shared_ptr<GameStreamHostController> gameStream_;
    CaptureServiceClient captureService_;
    HostFileService files_;
    std::unique_ptr<HostWebRtcTransport> transport_;
    std::unique_ptr<HostClipboardService> clipboard_;
    std::unique_ptr<HostGameStreamControlRelay> relay_;
    std::unique_ptr<HostViewerService> viewers_;
    std::unique_ptr<HostService> host_;
    std::unique_ptr<HostMemoryRelease> memoryRelease_;
};

}  // namespace lumaris::app
