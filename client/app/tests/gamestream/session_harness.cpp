/*
 * Sets up a complete session against a loopback host, so a test can connect it and watch its
 * statuses, media calls and relay use. start() has to succeed before connect(), because it scripts
 * the host, creates the session and installs the endpoint and the decoder. Teardown has an order
 * too: the session goes first, then its remaining work is awaited, then Qt's deferred deletions
 * and network threads are finished.
 */
#include "session_harness.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include "await_task.hpp"

namespace lumaris::app::testing {

// The fixed part has no ServerCodecModeSupport, which the parser requires exactly once, so a reply
// that should parse needs it in the elements.
QByteArray serverInfoReply(const QString& elements) {
    return (QStringLiteral("<root status_code=\"200\"><hostname>Studio</hostname><EncoderName>libx265</EncoderName>"
                           "<QualityControlVersion>3</QualityControlVersion>") +
            elements + QStringLiteral("</root>"))
        .toUtf8();
}

QByteArray launchReply(const QString& elements) {
    // Each key is 16 equal bytes in Base64, with a different letter for each role so that a mix-up
    // shows; repeatedKey('v') gives the bytes of the session key.
    const auto key = [](char fill) { return QString::fromLatin1(QByteArray(16, fill).toBase64()); };
    return QStringLiteral(
               "<root status_code=\"200\"><sessionkey>%1</sessionkey><audiokey>%2</audiokey><iv>%3</iv>%4</root>")
        .arg(key('v'), key('a'), key('i'), elements)
        .toUtf8();
}

GameStreamKey repeatedKey(char fill) {
    const QByteArray bytes(16, fill);
    return GameStreamKey(std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(bytes.data()), 16));
}

bool finishDeferredDeletions() {
    // Objects given to deleteLater() are destroyed here at once, without waiting for an event loop
    // to return.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A deleted manager's thread has finished its loop but may still be running its exit clean-up;
    // a thread that is going away may already show no name.
    const auto networkThreadRuns = [] {
        // Linux lists a process's threads here, one directory each, with the thread's name in
        // comm. Where the directory does not exist the list is empty and the wait ends at once.
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(tasks.filePath(task + QStringLiteral("/comm")));
            const QByteArray name = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            // Linux keeps only 15 characters of a thread name, so QNetworkAccessManager is cut to
            // this. An empty name counts as still running, as it may belong to a thread on its way
            // out.
            if (name.isEmpty() || name.startsWith("QNetworkAccessM")) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (networkThreadRuns()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "a network thread did not end";
            return false;
        }
        QThread::msleep(2);
    }
    return true;
}

SessionHarness::~SessionHarness() {
    session.reset();
    // Only an EXPECT, so the deletions below still run when the work does not end.
    EXPECT_TRUE(waitWithin(work->quiesce())) << "the session's work did not end";
    finishDeferredDeletions();
}

bool SessionHarness::start(bool parityRepair) {
    if (!host.start()) return false;
    host.answer(QStringLiteral("/serverinfo"), {200, serverInfoReply()});
    host.answer(QStringLiteral("/launch"), {200, launchReply()});
    host.answer(QStringLiteral("/cancel"), {200, "<root status_code=\"200\"><cancel>1</cancel></root>"});
    GameStreamControlRelay refuse = [this](QString, std::optional<GameStreamControlQuery>, QString, QString,
                                           std::chrono::microseconds) {
        // Counts the attempt before refusing it, so a test can tell whether the session turned to
        // the relay.
        ++relayed;
        // The inner lambda captures nothing, because its closure is gone after this statement
        // while the coroutine's task lives on.
        return []() -> QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> {
            co_return std::unexpected(SignalingError::notConnected());
        }();
    };
    session = std::make_unique<GameStreamSessionNotifier>(
        QStringLiteral("127.0.0.1"), GameStreamSessionServices{clock_, std::move(refuse), parityRepair, work}, media);
    // Connected before the endpoint and decoder are installed, so status changes they cause are
    // recorded as well.
    QObject::connect(session.get(), &GameStreamSessionNotifier::stateChanged, session.get(),
                     [this](const GsSessionState& state) {
                         // Repeats are dropped but returns are kept: statuses A, A, B, A are
                         // stored as A, B, A.
                         if (statuses.isEmpty() || statuses.last() != state.status) statuses.append(state.status);
                     });
    const auto installed = session->setAuthenticatedEndpoint(endpoint());
    const auto configured =
        session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264, GsVideoCodec::H265});
    EXPECT_TRUE(installed.has_value()) << installed.error().message.toStdString();
    EXPECT_TRUE(configured.has_value());
    return installed && configured;
}

GameStreamAuthenticatedEndpoint SessionHarness::endpoint() const {
    return {.certificateSha256 = host.pin(),
            .expiresAtMs = clock_.now().toMSecsSinceEpoch() + 60000,
            .hostClientId = kHostId,
            .hostNvhttpsPort = host.port(),
            .launchToken = kLaunchToken,
            .signalingSessionId = QStringLiteral("session-1"),
            .viewerClientId = kViewerId};
}

GameStreamConnectRequest connectRequest() {
    return {.targetBitrateKbps = 20000,
            .targetFps = 60,
            .initialBitrateKbps = 10000,
            .codecPreference = QStringLiteral("auto"),
            .dynamicResolutionSupported = true,
            .initialFps = 60,
            .height = 1080,
            .width = 1920};
}

std::optional<bool> SessionHarness::connect(GameStreamConnectRequest request) {
    // An empty result means the connect did not finish within the wait; otherwise the bool is the
    // session's own answer.
    return waitWithin(session->connect(std::move(request)));
}

}  // namespace lumaris::app::testing
