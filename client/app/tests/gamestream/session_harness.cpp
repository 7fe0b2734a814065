#include "session_harness.hpp"

#include <gtest/gtest.h>

#include "await_task.hpp"

namespace lumaris::app::testing {

QByteArray serverInfoReply(const QString& elements) {
    return (QStringLiteral("<root status_code=\"200\"><hostname>Studio</hostname><EncoderName>libx265</EncoderName>"
                           "<QualityControlVersion>3</QualityControlVersion>") +
            elements + QStringLiteral("</root>"))
        .toUtf8();
}

QByteArray launchReply(const QString& elements) {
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

FakeClock& retainedClock() {
    static std::vector<std::unique_ptr<FakeClock>> clocks;
    return *clocks.emplace_back(std::make_unique<FakeClock>());
}

SessionHarness::~SessionHarness() {
    if (session) {
        const bool cancels = clock_.steadyNow() - installedAt_ <= kGameStreamCapabilityLifetime;
        const qsizetype before = host.requestsFor(QStringLiteral("/cancel")).size();
        session.reset();
        if (cancels) waitUntil([&] { return host.requestsFor(QStringLiteral("/cancel")).size() > before; });
    }
    waitUntil([&] { return host.closedConnections() == host.connections(); });
}

bool SessionHarness::start(bool parityRepair) {
    if (!host.start()) return false;
    host.answer(QStringLiteral("/serverinfo"), {200, serverInfoReply()});
    host.answer(QStringLiteral("/launch"), {200, launchReply()});
    host.answer(QStringLiteral("/cancel"), {200, "<root status_code=\"200\"><cancel>1</cancel></root>"});
    GameStreamControlRelay refuse = [this](QString, std::optional<GameStreamControlQuery>, QString, QString,
                                           std::chrono::microseconds) {
        ++relayed;
        return []() -> QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> {
            co_return std::unexpected(SignalingError::notConnected());
        }();
    };
    session = std::make_unique<GameStreamSessionNotifier>(
        QStringLiteral("127.0.0.1"), GameStreamSessionServices{clock_, std::move(refuse), parityRepair}, media);
    QObject::connect(session.get(), &GameStreamSessionNotifier::stateChanged, session.get(),
                     [this](const GsSessionState& state) {
                         if (statuses.isEmpty() || statuses.last() != state.status) statuses.append(state.status);
                     });
    const auto installed = session->setAuthenticatedEndpoint(endpoint());
    installedAt_ = clock_.steadyNow();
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
    return waitWithin(session->connect(std::move(request)));
}

}  // namespace lumaris::app::testing
