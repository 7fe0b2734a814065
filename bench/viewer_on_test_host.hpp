// A viewer's WebRTC session as the connection manager opens it at the service double, against a
// test host of this process over loopback, with the application's log writing its files: what the
// benchmarks of a hostile host's messages measure the viewer with.
#pragma once

#include "event_wait.hpp"
#include "logged_bytes.hpp"

#include <memory>

#include "await_task.hpp"
#include "loopback_viewer_configuration.hpp"
#include "session/remote_session_notifier.hpp"
#include "signaling_direct_connect.hpp"
#include "signaling_harness.hpp"
#include "test_webrtc_host.hpp"

namespace lumaris::bench {

class ViewerOnTestHost {
public:
    ViewerOnTestHost() = default;
    ViewerOnTestHost(const ViewerOnTestHost&) = delete;
    ViewerOnTestHost& operator=(const ViewerOnTestHost&) = delete;

    ~ViewerOnTestHost() {
        if (session_) app::testing::waitWithin(session_->disconnect());
        session_.reset();
        host_.reset();
        directConnect_.reset();
        signaling_.reset();
    }

    // Signs in, starts the host and opens the session until the host's reliable channel is open;
    // false when any of it failed.
    bool open(webrtc::PeerConnectionFactory& peers, app::testing::TestWebRtcHost::Options options = {}) {
        using namespace std::chrono_literals;
        if (!harness_.start()) return false;
        signaling_ = harness_.makeService();
        if (!harness_.connect(*signaling_) || !harness_.registerViewer(*signaling_)) return false;
        directConnect_ = std::make_unique<app::testing::SignalingDirectConnect>(*signaling_, harness_.clock);
        host_ = std::make_unique<app::testing::TestWebRtcHost>(harness_, peers, options);
        if (!host_->start()) return false;
        const auto connected = app::testing::waitWithin(directConnect_->directConnectToDevice(
            host_->deviceId(), {}, QStringLiteral("auto"), {.timeout = std::chrono::seconds(30)}));
        if (!connected || !*connected) return false;
        app::RemoteSessionServices services{.clock = harness_.clock,
                                            .signaling = *signaling_,
                                            .settings = *harness_.settings,
                                            .peers = peers,
                                            .connectionManager = manager_,
                                            .directConnect = *directConnect_,
                                            .iceConfiguration = app::testing::loopbackViewerIceConfiguration,
                                            .clipboard = [] { return std::unique_ptr<app::ClipboardIo>(); }};
        session_ = std::make_unique<app::RemoteSessionNotifier>(std::move(services), **connected);
        return app::testing::waitWithin(session_->connect(), 30s) &&
               webrtc::testing::waitUntil([&] { return host_->reliableOpen(); }, 30s);
    }

    app::RemoteSessionNotifier& session() { return *session_; }
    // Ends the host, whose end of every channel lives in this process too.
    void closeHost() { host_.reset(); }
    app::testing::TestWebRtcHost& host() { return *host_; }
    app::testing::SignalingHarness& harness() { return harness_; }

    // What the log files hold.
    qint64 logBytes() { return loggedBytes(harness_.log, harness_.directory.filePath(QStringLiteral("logs"))); }

private:
    app::testing::SignalingHarness harness_;
    std::unique_ptr<app::SignalingService> signaling_;
    std::unique_ptr<app::testing::SignalingDirectConnect> directConnect_;
    app::testing::RecordingConnectionManager manager_;
    std::unique_ptr<app::testing::TestWebRtcHost> host_;
    std::unique_ptr<app::RemoteSessionNotifier> session_;
};

}  // namespace lumaris::bench
