/*
 * Takes a session from the connect request to a running stream. startSession gets the server info,
 * picks a codec, negotiates the rates, has launchStream start the stream on the host, then opens
 * the media session and starts it, while the status goes from Connecting through Launching to
 * Streaming. launchStream leaves the keys, the host session number and the negotiated quality in
 * members that must be set before the media session opens. Each wait may outlast the session, so
 * lifetime and generation are tested before the work goes on.
 */
#include <limits>

#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {
namespace {

// Clamps at the top instead of wrapping: 5000000000 becomes 2147483647, where a plain cast would
// give 705032704.
int narrow(qint64 value) {
    return static_cast<int>(std::min<qint64>(value, std::numeric_limits<int>::max()));
}

}  // namespace

// The outcome's first part is true once streaming, false when this start was overtaken, and
// otherwise the error. The second part is true on the exits that follow the media session's
// open().
QCoro::Task<GameStreamSessionNotifier::StartOutcome> GameStreamSessionNotifier::startSession(
    std::int64_t generation, GameStreamConnectRequest request) {
    // Copied into the coroutine frame, because the member cannot be read once the notifier is
    // gone.
    const Lifetime lifetime = lifetime_;
    resetSessionTracking();
    publicRouteBitrateCapKbps_ = request.publicRouteBitrateCapKbps;
    const auto preference = GsCodecPreference::parse(request.codecPreference);
    if (!preference) co_return {std::unexpected(preference.error())};
    updateState({.status = GsSessionStatus::Connecting, .stats = GsSessionStats{}, .cursorEmbeddedInVideo = false});

    // Read before the fetch, so that publish() can tell a reply that belongs to an earlier epoch;
    // when it declines, info stays empty.
    const qint64 epoch = epochCache_.epoch();
    std::optional<ServerInfo> info = epochCache_.cached();
    if (!info) {
        auto fetched = co_await getServerInfo();
        // Only the lifetime is tested here, as the next line touches a member. The generation is
        // tested after publish(), so an overtaken start can still fill the cache.
        if (lifetime.expired()) co_return {false};
        if (fetched && epochCache_.publish(epoch, *fetched)) info = std::move(fetched);
    }
    if (!isCurrent(lifetime, generation)) co_return {false};
    if (!info) co_return {std::unexpected(GameStreamError::state(QStringLiteral("Failed to get server info")))};
    serverInfo_ = info;

    const auto codec = selectVideoCodec(*info, *preference);
    if (!codec) co_return {std::unexpected(codec.error())};
    selectedCodec_ = *codec;
    // Dynamic resolution needs the request's consent and is left off for AV1.
    dynamicResolution_ = request.dynamicResolutionSupported && *codec != GsVideoCodec::Av1;
    updateState({.serverName = info->hostname,
                 .width = request.width,
                 .height = request.height,
                 .decodableVideoCodecs = decoder_.codecs,
                 .videoCodec = *codec,
                 .encoderName = info->encoderName});
    qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Connected to ") + info->hostname;
    if (!info->paired) {
        co_return {std::unexpected(
            GameStreamError::state(QStringLiteral("Host rejected the authenticated GameStream launch capability")))};
    }
    updateState({.status = GsSessionStatus::Launching});

    ratePlan_ = negotiateGameStreamRates(request);
    if (const auto negotiated = describeNegotiatedBitrate(ratePlan_, *codec)) {
        qCInfo(gameStreamSessionLog).noquote() << *negotiated;
    }

    // Copies, so that a launch that outlives this session can still be cancelled.
    Clock& clock = clock_;
    const auto work = work_;
    const GameStreamControlRelay relay = relay_;
    const QString hostAddress = hostAddress_;
    const GameStreamCapability capability = capability_;
    // Arguments are named before the co_await: g++ 12 may destroy a temporary inside one twice.
    GameStreamLaunchParameters launch{.width = request.width,
                                      .height = request.height,
                                      .fps = request.initialFps,
                                      .bitrateKbps = request.initialBitrateKbps,
                                      .codec = *codec};
    // A preselected display counts only in the epoch it was chosen in; after a change of epoch the
    // launch names no display.
    if (preselectedDisplayId_ && preselectionEpoch_ == epochCache_.epoch()) launch.displayId = preselectedDisplayId_;
    const auto launched = co_await launchStream(generation, std::move(launch));
    if (!isCurrent(lifetime, generation)) {
        // The launch may have reached the host although nobody here waits for it any more, so it
        // is cancelled through the copies made above. The order of the test matters: disposed_ can
        // be read only while the notifier lives. If just the generation has moved on, no cancel is
        // sent here.
        if (lifetime.expired() || disposed_) work->track(cancelRemoteStream(clock, relay, hostAddress, capability));
        co_return {false};
    }
    if (!launched) co_return {std::unexpected(launched.error())};
    // An empty result means that the launch call failed; launchStream has already logged the
    // reason.
    if (!*launched) co_return {std::unexpected(GameStreamError::state(QStringLiteral("Failed to launch stream")))};

    const GsVideoCodec streamed = **launched;
    // The host has the last word on the codec, so the selection and the published state follow its
    // reply before the media session opens.
    if (streamed != *codec) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Adopting host stream codec %1 (requested %2)").arg(wireName(streamed), wireName(*codec));
        selectedCodec_ = streamed;
        updateState({.videoCodec = streamed});
    }

    // Called through a local copy, so that the awaited open() does not depend on media_ staying in
    // place.
    const auto media = media_;
    // sessionKeys_ is filled by now, since launchStream stores the keys before it returns a codec.
    // Candidates are raced only when the capability has both a relay and UDP targets.
    GameStreamLaunchedStream stream{.hostAddress = hostAddress_,
                                    .httpsPort = capability_.httpsPort,
                                    .udpTargets = capability_.udpTargets,
                                    .raceCandidates = capability_.relay && !capability_.udpTargets.empty(),
                                    .keys = *sessionKeys_,
                                    .hostSessionNumber = hostSessionNumber_,
                                    .codec = streamed,
                                    .inputProtocolVersion = info->inputProtocolVersion,
                                    .hostRequest = hostRequests(),
                                    .quality = qualitySetup(generation)};
    const auto opened = co_await media->open(std::move(stream), currency());
    if (!isCurrent(lifetime, generation)) co_return {false, true};
    if (!opened) co_return {std::unexpected(opened.error()), true};

    media_->startStreaming(currency());
    updateState({.status = GsSessionStatus::Streaming});
    qCInfo(gameStreamSessionLog) << "GameStream session started";
    co_return {true, true};
}

// Every failure becomes an empty result, which startSession reports as one general error; the
// details of a failed call or an unreadable reply go to the log alone.
QCoro::Task<std::optional<ServerInfo>> GameStreamSessionNotifier::getServerInfo() {
    GameStreamControlCall call{.path = QStringLiteral("/serverinfo"), .timeout = kServerInfoLimit};
    const auto reply = co_await controlGet(std::move(call));
    if (!reply) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Failed to get server info: ") + reply.error().message;
        co_return std::nullopt;
    }
    if (reply->statusCode != 200) co_return std::nullopt;
    auto info = ServerInfo::fromXml(reply->body);
    if (!info) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Failed to get server info: ") + info.error().message;
        co_return std::nullopt;
    }
    co_return std::move(*info);
}

std::expected<GsVideoCodec, GameStreamError> GameStreamSessionNotifier::selectVideoCodec(
    const ServerInfo& info, GsCodecPreference preference) const {
    // Unknown flags are only logged; they do not stop the selection among the known codecs.
    if (info.unknownCodecFlags != 0) {
        qCDebug(gameStreamSessionLog).noquote()
            << QStringLiteral("Ignoring unknown host codec flags 0x") + QString::number(info.unknownCodecFlags, 16);
    }
    const auto selected = selectGameStreamVideoCodec(decoder_.codecs, info.supportedCodecs, preference);
    // The preference is a wish, not a demand: when another codec is selected, the session goes on
    // with it and a warning is logged.
    if (selected && preference.preferred && *preference.preferred != *selected) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Preferred GameStream codec %1 is not available on both peers; using %2")
                   .arg(displayName(*preference.preferred), displayName(*selected));
    }
    return selected;
}

// Answers an error when the reply cannot be parsed, an empty value when the call failed or was
// overtaken, and otherwise the codec the host streams.
QCoro::Task<std::expected<std::optional<GsVideoCodec>, GameStreamError>> GameStreamSessionNotifier::launchStream(
    std::int64_t generation, GameStreamLaunchParameters parameters) {
    const Lifetime lifetime = lifetime_;
    parameters.parityRepair = parityRepairAvailable_;
    parameters.quality =
        chooseGameStreamQualityProtocol(serverInfo_ ? std::optional(serverInfo_->qualityControlVersion) : std::nullopt,
                                        dynamicResolution_, parameters.codec);
    GameStreamControlCall call{.path = QStringLiteral("/launch"),
                               .timeout = kLaunchLimit,
                               .parameters = buildGameStreamLaunchQuery(parameters)};
    auto reply = co_await controlGet(std::move(call));
    // Tested before any member is written, so that a late reply cannot overwrite the keys or the
    // quality of a newer session.
    if (!isCurrent(lifetime, generation)) co_return std::nullopt;
    if (!reply) {
        qCCritical(gameStreamSessionLog).noquote() << QStringLiteral("Launch failed: ") + reply.error().message;
        co_return std::nullopt;
    }
    if (reply->statusCode != 200) {
        qCWarning(gameStreamSessionLog).noquote() << QStringLiteral("Launch failed: %1").arg(reply->statusCode);
        co_return std::nullopt;
    }
    auto launch = GameStreamLaunchResponse::fromXml(reply->body, decoder_.codecs, parameters.codec);
    // The body contains the stream keys, so it is wiped right after parsing and before the error
    // exit below.
    wipeText(reply->body);
    if (!launch) {
        qCCritical(gameStreamSessionLog).noquote()
            << QStringLiteral("Invalid launch response: ") + launch.error().message;
        co_return std::unexpected(launch.error());
    }

    negotiatedQuality_ = negotiateGameStreamQuality(parameters.quality, *launch, parameters.codec, dynamicResolution_);
    updateState({.cursorEmbeddedInVideo = launch->cursorEmbeddedInVideo});
    sessionKeys_ = launch->keys;
    hostSessionNumber_ = launch->gameSession;
    qCInfo(gameStreamSessionLog).noquote() << describeLaunchedStream(*launch, parameters, negotiatedQuality_.protocol);
    // Both sizes must be present, so that the host's width is not paired with the requested height
    // or the reverse.
    if (launch->width && launch->height)
        updateState({.width = narrow(*launch->width), .height = narrow(*launch->height)});
    // The host's frame rate replaces the planned one; without it the negotiated value stays.
    if (launch->fps) ratePlan_.launchFps = narrow(*launch->fps);
    co_return launch->codec;
}

}  // namespace lumaris::app
