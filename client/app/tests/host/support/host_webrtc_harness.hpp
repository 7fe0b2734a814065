#pragma once

#include <QJsonObject>
#include <QPromise>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

#include "host/host_clipboard_service.hpp"
#include "host/host_file_service.hpp"
#include "host/host_gamestream_control_relay.hpp"
#include "host/host_webrtc_transport.hpp"
#include "host_viewer_harness.hpp"
#include "media_pumps.hpp"

namespace lumaris::app::testing {

// A message as a viewer sends it on a data channel: compact JSON text.
QString compactJson(const QJsonObject& message);

// The host's own connection configuration, but no public STUN server is reachable from a test:
// the peers meet on loopback.
webrtc::PeerConnectionConfiguration loopbackConfiguration();

// The program's capturer as far as host mode meets it: screens whose tracks carry a moving test
// picture at the requested frame rate (at most `maximumFrameRate`), and report that rate and the
// capture size the program's capturer would (that of the picture unless `reportedSize` says
// otherwise).
class TestScreenCapturer final : public webrtc::DisplayMediaHandler {
public:
    std::optional<QFuture<webrtc::DisplayMediaResult>> getDisplayMedia(
        const webrtc::DisplayMediaConstraints& constraints) override;
    std::optional<QFuture<webrtc::DesktopSourcesResult>> getDesktopSources(const std::vector<std::string>&) override;

    // Fails every request still unanswered.
    void releaseHangs();

    int requests = 0;
    std::optional<webrtc::DisplayMediaConstraints> lastConstraints;
    std::vector<webrtc::DesktopSource> sources{{"0", "Test screen", "screen"}};
    std::optional<webrtc::TrackSettings> reportedSize;  // its frame rate is the capture's
    int maximumFrameRate = 60;
    // Display-media requests are not answered while set.
    bool hangRequests = false;
    // The source listing fails while set.
    bool failListing = false;

private:
    std::vector<std::shared_ptr<QPromise<webrtc::DisplayMediaResult>>> hungRequests_;
    std::shared_ptr<webrtc::VideoTrackSource> source_;
    std::unique_ptr<webrtc::testing::FramePump> pump_;
    int rate_ = 0;
};

// A viewer on the WebRTC engine, played by the test over the service double: it answers the
// host's offer, trickles candidates both ways, and records what the host's channels and video
// bring.
class TestHostViewer final : public QObject, public webrtc::VideoSink {
public:
    // `connectionId` names the companion it plays; none for the main connection.
    TestHostViewer(ViewerSignalingPath& harness, webrtc::PeerConnectionFactory& factory, QString viewerId,
                   QString sessionId, std::optional<QString> connectionId = std::nullopt);
    ~TestHostViewer() override;

    // Handles what the host sent since the last call; answers offers unless `answer` is false.
    void pump(bool answer = true);
    // Sends on the host's channel of that label, once it is open.
    bool send(const QString& label, const QString& text);
    void onFrame(std::shared_ptr<const webrtc::VideoFrame>) override { ++frames; }
    // The channel of that label the host opened, once it came.
    std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) const;

    std::atomic<int> frames{0};
    QStringList reliableMessages;
    QStringList channelLabels;
    // Texts of the data companion's "clipboard" channel.
    QStringList clipboardMessages;
    std::unique_ptr<webrtc::PeerConnection> peer;

private:
    bool isMine(const QJsonObject& payload) const;

    ViewerSignalingPath& harness_;
    const QString viewerId_;
    const QString sessionId_;
    const std::optional<QString> connectionId_;
    int offersSeen_ = 0;
    int candidatesSeen_ = 0;
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels_;
    std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> tracks_;
};

// Host mode with its real WebRTC transport over the engine, the native library for key releases
// and display choice, and a test screen capturer. Time of host mode moves with the driven clock.
class HostWebRtcHarness : public HostViewerHarness {
public:
    HostWebRtcHarness();
    ~HostWebRtcHarness() override;

    // Closing the main connection never completes while set.
    bool hangClose = false;
    // The file owner's transfers do not end while set.
    bool hangTransferAbort = false;
    // The video sender does not answer new parameters while set.
    bool hangSenderParameters = false;
    // Takes the clipboard channel's traffic when set.
    HostClipboardService* clipboard = nullptr;
    // Takes the GameStream control requests once useControlRelay made it.
    std::unique_ptr<HostGameStreamControlRelay> relay;
    // Each channel the file service was told to work on (null: none); handed on to `files` when set.
    std::vector<std::shared_ptr<webrtc::DataChannel>> fileChannels;
    HostFileService* files = nullptr;
    // The channel clipboard synchronisation was last started on; null once it stopped.
    webrtc::DataChannel* clipboardChannel = nullptr;
    // Lets every hung close and abort finish.
    void releaseHangs();
    // Answers GameStream control requests with host mode's own relay, as the application does.
    void useControlRelay();

    std::unique_ptr<webrtc::PeerConnectionFactory> factory;
    std::shared_ptr<TestScreenCapturer> capturer = std::make_shared<TestScreenCapturer>();
    NativeBridge nativeLibrary;
    std::unique_ptr<HostWebRtcTransport> transport;

protected:
    HostViewerMedia& viewerMedia() override;
    void hostCreated() override;

private:
    std::vector<std::shared_ptr<QPromise<void>>> hungCloses_;
    std::vector<std::shared_ptr<QPromise<bool>>> hungParameters_;
    std::shared_ptr<AsyncEvent> neverEnds_ = std::make_shared<AsyncEvent>();
};

}  // namespace lumaris::app::testing
