/*
 * Puts a viewer session and a hosting side in one process and lets tests watch what passes between
 * them. SetUp starts hosting with real clipboard and file services, then connects and registers a
 * second signaling service as the viewer. A test then has the host admit that viewer and passes
 * the host id it gets to makeSession. The remaining helpers read the harness's recorded frames and
 * log lines, or the live session's channel.
 */
#include "companion_peers_fixture.hpp"

#include <QDir>

#include <iostream>

#include "await_task.hpp"
#include "loopback_viewer_configuration.hpp"
#include "signaling/signaling_peer_messages.hpp"
#include "signaling/signaling_uuid.hpp"

namespace lumaris::app::testing {

using namespace std::chrono_literals;

void CompanionPeersFixture::SetUp() {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(folders.isValid());
    hostClipboard = std::make_unique<HostClipboardService>(HostClipboardServiceParts{
        .clock = h.clock,
        .records = h.records,
        .clipboardSyncEnabled = [] { return true; },
        .makeIo =
            [this] {
                // The service owns the clipboard; the fixture keeps only a raw pointer, which
                // stays null until this factory runs.
                auto io = std::make_unique<MemoryClipboardIo>();
                hostClipboardIo = io.get();
                return io;
            },
        .monitors = h.transport.get(),
    });
    hostClipboard->attach(*h.host, *h.transport);
    h.clipboard = hostClipboard.get();
    // The desktop folder lies inside the home folder, so this one mkpath creates both.
    const std::string home = folders.path().toStdString() + "/home";
    QDir().mkpath(QString::fromStdString(home + "/Desktop"));
    hostFiles = std::make_unique<HostFileService>(h.clock, HostFileLocations{home, home + "/Desktop"});
    h.files = hostFiles.get();
    ASSERT_TRUE(h.startHosting());

    viewer = h.makeService(false, &viewerIdentity);
    ASSERT_TRUE(h.connect(*viewer));
    ASSERT_TRUE(h.registerViewer(*viewer));
    directConnect = std::make_unique<SignalingDirectConnect>(*viewer, h.clock);
}

void CompanionPeersFixture::TearDown() {
    if (HasFailure()) {
        for (const QString& line : sessionLog()) std::cerr << line.toStdString() << '\n';
    }
    // The session goes first because it holds references to the viewer and the direct connect.
    session.reset();
    h.stopHosting();
    // The harness is declared before the services and so outlives them; clearing its raw pointers
    // keeps them from dangling.
    h.clipboard = nullptr;
    h.files = nullptr;
    viewer.reset();
}

std::optional<CompanionPeersFixture::Pair> CompanionPeersFixture::admitGameStreamViewer() {
    std::optional<Pair> accepted;
    // Subscribes before sending so that a quick answer is not missed.
    const QMetaObject::Connection watch = QObject::connect(
        viewer.get(), &SignalingService::messageReceived, viewer.get(), [&accepted](const SignalingMessage& message) {
            // A missing or non-boolean "accepted" compares unequal to true, so such a response
            // counts as no acceptance.
            if (message.type == u"ConnectionResponse" && message.payload.value(u"accepted") == QJsonValue(true))
                accepted =
                    Pair{message.payload.value(u"host_id").toString(), message.payload.value(u"session_id").toString()};
        });
    const auto sent =
        viewer->send(buildDirectConnectRequestMessage(h.signaling->registeredDeviceId().value_or(QString()),
                                                      newUuidV4(), std::nullopt, QStringLiteral("auto"), true));
    // A failed send skips the 30 s wait.
    const bool answered = sent && waitUntil([&] { return accepted.has_value(); }, 30s);
    // The lambda writes to a local by reference, so it must be disconnected before returning.
    QObject::disconnect(watch);
    if (!answered) ADD_FAILURE() << "the host did not accept the GameStream viewer";
    return accepted;
}

RemoteSessionNotifier& CompanionPeersFixture::makeSession(const QString& hostClientId) {
    RemoteSessionServices services{.clock = h.clock,
                                   .signaling = *viewer,
                                   .settings = *h.settings,
                                   .peers = *h.factory,
                                   .connectionManager = manager,
                                   .directConnect = *directConnect,
                                   .iceConfiguration = loopbackViewerIceConfiguration,
                                   .clipboard = [this]() -> std::unique_ptr<ClipboardIo> {
                                       auto io = std::make_unique<MemoryClipboardIo>();
                                       viewerClipboardIo = io.get();
                                       return io;
                                   }};
    // A second call destroys the previous session, which invalidates the reference returned
    // earlier.
    session = std::make_unique<RemoteSessionNotifier>(std::move(services), hostClientId);
    return *session;
}

QList<QJsonObject> CompanionPeersFixture::sentByViewer(const QString& type) {
    QList<QJsonObject> payloads;
    for (const QJsonObject& frame : h.framesOf(viewerId())) {
        if (frame.value(u"type").toString() == type) payloads << frame.value(u"payload").toObject();
    }
    return payloads;
}

bool CompanionPeersFixture::companionOpen() const {
    // Needs makeSession first, as the session is dereferenced unchecked; a null channel counts as
    // not open.
    const auto& channel = session->companionChannel();
    return channel && channel->state() == webrtc::DataChannelState::Open;
}

QStringList CompanionPeersFixture::sessionLog() {
    return h.logLines().filter(QStringLiteral("] [RemoteSession] "));
}

qsizetype CompanionPeersFixture::logged(const QString& text) {
    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    return sessionLog().filter(text).size();
}

}  // namespace lumaris::app::testing
