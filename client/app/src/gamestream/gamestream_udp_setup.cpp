/*
 * Brings up the UDP media path of a launched stream and keeps it alive. open resolves the host,
 * binds sockets, installs keys and decoder, waits for the control path to be acknowledged, hands
 * off video, punches the media ports and starts the keep-alive timer. With several candidates a
 * race chooses the target; otherwise the first target is committed at once. Since a session can
 * end or be superseded during any wait, the steps recheck isCurrent afterwards.
 */
#include <QtEndian>

#include "gamestream/gamestream_async_wait.hpp"
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_punch.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/ipv4_lookup.hpp"

namespace lumaris::app {
namespace {

constexpr int kDefaultHttpsPort = 47989;
constexpr int kPunchPasses = 3;

// The host's default media ports, in the port block of its HTTPS port.
GameStreamUdpTarget defaultTarget(const QHostAddress& host, int httpsPort) {
    // All three ports move by the same distance: HTTPS port 48089 gives offset 100, so 47998
    // becomes 48098.
    const int offset = httpsPort - kDefaultHttpsPort;
    return {host.toString(), 47998 + offset, 48000 + offset, 47999 + offset};
}

QString describeBuffer(const std::optional<int>& bytes) {
    return bytes ? QString::number(*bytes) : QStringLiteral("system default");
}

}  // namespace

QCoro::Task<std::expected<void, GameStreamError>> GameStreamMediaSession::open(GameStreamLaunchedStream stream,
                                                                               GameStreamCurrency currency) {
    // The weak pointer and the currency callback are held by value, so isCurrent can be asked
    // after a wait even if the session is gone. Members may be touched only once it, or the
    // lifetime alone, has been checked.
    const std::weak_ptr<int> lifetime = lifetime_;
    const std::int64_t generation = ++generation_;
    currency_ = currency;
    const std::function<bool()> isCurrent = [lifetime, currency] { return !lifetime.expired() && currency(); };
    quality_.begin(std::move(stream.quality), isCurrent);

    const QList<QHostAddress> addresses = co_await lookupIpv4Addresses(clock_, stream.hostAddress, kHostLookupLimit);
    // A superseded open returns success without having set anything up, so a caller must not read
    // success as proof of an open path.
    if (!isCurrent()) co_return {};
    if (addresses.isEmpty()) {
        co_return std::unexpected(
            GameStreamError::transport(QStringLiteral("No IPv4 address found for ") + stream.hostAddress));
    }
    auto sockets = GameStreamSocketSet::bind();
    if (!sockets) co_return std::unexpected(sockets.error());

    std::vector<GameStreamUdpTarget> targets = stream.udpTargets;
    if (targets.empty()) targets.push_back(defaultTarget(addresses.first(), stream.httpsPort));
    const std::vector<GameStreamUdpTarget> raceTargets =
        stream.raceCandidates ? targets : std::vector<GameStreamUdpTarget>{};
    // Only the case without a race commits a target here. With a race, path_.committed has to be
    // filled while media-ready is awaited, and is checked after that.
    if (raceTargets.empty()) path_.committed = GameStreamCommittedTarget::from(targets.front());
    control_.installKey(stream.keys);
    installDecryptor(stream.keys);
    videoCodec_ = stream.codec;
    video_.setDecoder(videoCodec_, videoHandler_);
    control_.setInputProtocolVersion(stream.inputProtocolVersion);
    hostRequest_ = std::move(stream.hostRequest);
    punch_ = gameStreamMediaPunch(stream.hostSessionNumber);
    // Keys, decryptor, decoder and punch payload are in place before the sockets are installed, so
    // whatever uses the sockets finds them ready.
    installSockets(std::move(*sockets), generation);

    // Endpoint sharing runs alongside the wait for media-ready. If the gate refuses this
    // generation, an already settled false takes its place, so the wait below needs no special
    // case.
    const bool sharing = shareGate_.tryStart(generation);
    const auto shared = sharing
                            ? settledBy(work_->track(shareReflexiveEndpoints(generation, addresses.first(), isCurrent)))
                            : settledWith(false);
    const bool ready = co_await awaitMediaReady(generation, raceTargets, isCurrent, shared);
    if (!isCurrent()) {
        // The lifetime is checked before calling a member, and passing this open's generation
        // names the sockets it installed rather than those of a newer open.
        if (!lifetime.expired()) closeSocketsOf(generation);
        co_return {};
    }
    if (!ready) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("GameStream authenticated control path was not acknowledged")));
    }
    if (!path_.committed) {
        co_return std::unexpected(GameStreamError::state(QStringLiteral("GameStream UDP candidate was not committed")));
    }

    const auto handedOff =
        co_await handOffVideo(generation, stream.keys, stream.codec, stream.hostSessionNumber, isCurrent);
    if (!isCurrent()) {
        if (!lifetime.expired()) closeSocketsOf(generation);
        co_return {};
    }
    if (!handedOff) co_return std::unexpected(handedOff.error());

    if (!co_await punchThrough(isCurrent)) {
        if (!lifetime.expired()) closeSocketsOf(generation);
        co_return {};
    }
    // The request is tracked but not awaited, so open finishes without knowing its outcome.
    work_->track(requestIdr(QStringLiteral("initial media path synchronization")));
    startKeepAlive(isCurrent);
    logInitialized();
    co_return {};
}

QCoro::Task<bool> GameStreamMediaSession::awaitMediaReady(std::int64_t generation,
                                                          std::vector<GameStreamUdpTarget> raceTargets,
                                                          std::function<bool()> isCurrent,
                                                          std::shared_ptr<AsyncResult<bool>> shared) {
    // The first attempt goes out before anything is awaited. Without race targets its result is
    // final, and neither the shared result nor a resend plays a part.
    const auto attempt = sendMediaReadyAttempt(generation, raceTargets, isCurrent);
    if (raceTargets.empty()) co_return co_await AsyncResult<bool>::wait(attempt);
    auto retired = shareGate_.retirement(generation);
    // When the gate has no retirement event for this generation, one that is already set stands
    // in, so waiting on it cannot block.
    if (!retired) {
        retired = std::make_shared<AsyncEvent>();
        retired->set();
    }
    const auto resend = [this, generation, raceTargets, isCurrent]() -> GameStreamMediaReadyAttempt {
        if (!isCurrent()) return settledWith(false);
        // A target committed in the meantime already answers the question, so no further message
        // is sent.
        if (path_.committed) return settledWith(true);
        return sendMediaReadyAttempt(generation, raceTargets, isCurrent);
    };
    co_return co_await awaitGameStreamMediaReadyWithReturnPathRetry(retired, attempt, isCurrent, resend, shared);
}

GameStreamMediaReadyAttempt GameStreamMediaSession::sendMediaReadyAttempt(
    std::int64_t generation, const std::vector<GameStreamUdpTarget>& raceTargets,
    const std::function<bool()>& isCurrent) {
    if (!isCurrent()) return settledWith(false);
    // Only one race exists at a time. The old one is cancelled and its sequence failed in control_
    // before a new sequence is drawn, so nothing keeps waiting on the replaced attempt.
    if (path_.race) {
        const std::uint32_t replaced = path_.race->sequence();
        path_.race->cancel();
        path_.race.reset();
        control_.fail(replaced);
    }
    // The message is one zero byte followed by the sequence bytes, which is why the race reads its
    // little-endian sequence from offset 1.
    QByteArray plaintext(1, '\0');
    plaintext += control_.nextSequenceBytes();
    if (!raceTargets.empty()) {
        auto race = GameStreamUdpCandidateRace::create(raceTargets, generation,
                                                       qFromLittleEndian<std::uint32_t>(plaintext.constData() + 1));
        if (!race) return settledWith(false);
        path_.race = std::move(*race);
    }
    const auto sent = control_.trySend(plaintext, true, raceTargets);
    if (!sent || !sent->receipt) return settledWith(false);
    // An acknowledgement that does not arrive within kMediaReadyLimit settles the attempt as
    // false.
    return settledBy(work_->track(awaitResultWithin(clock_, sent->receipt->acknowledged, kMediaReadyLimit, false)));
}

QCoro::Task<bool> GameStreamMediaSession::punchThrough(std::function<bool()> isCurrent) {
    punchVideoReceivers(true);
    // Each pass sends and then waits, so three passes take three intervals. The check at the top
    // covers the earlier waits, and the final return covers the last one.
    for (int pass = 0; pass < kPunchPasses; ++pass) {
        if (!isCurrent()) co_return false;
        sendPunch();
        co_await clockDelay(clock_, kPunchPassInterval);
    }
    co_return isCurrent();
}

void GameStreamMediaSession::sendPunch() {
    // Without a committed target there is nowhere to send, so the call does nothing; a missing
    // socket likewise skips only its own datagram.
    if (!path_.committed) return;
    if (sockets_.video) sockets_.video->writeDatagram(punch_, path_.committed->host, path_.committed->videoPort);
    if (sockets_.audio) sockets_.audio->writeDatagram(punch_, path_.committed->host, path_.committed->audioPort);
}

void GameStreamMediaSession::startKeepAlive(std::function<bool()> isCurrent) {
    keepAlive_ = clock_.startTimer(kKeepAliveInterval, [this, isCurrent = std::move(isCurrent)] {
        // A copy: restarting the timer drops the callback that holds it.
        const auto current = isCurrent;
        if (!current()) return keepAlive_.reset();
        punchVideoReceivers(false);
        sendPunch();
        // Each firing arms the next one with the same check, so the chain runs until isCurrent
        // turns false.
        startKeepAlive(current);
    });
}

void GameStreamMediaSession::logInitialized() const {
    // Needs a committed target; open verifies that before it gets here.
    const GameStreamCommittedTarget& target = *path_.committed;
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("UDP sockets initialized (target=%1:%2/%3/%4, receive buffers: video=%5, audio=%6 bytes)")
               .arg(target.host.toString())
               .arg(target.videoPort)
               .arg(target.audioPort)
               .arg(target.controlPort)
               .arg(describeBuffer(sockets_.videoReceiveBufferBytes), describeBuffer(sockets_.audioReceiveBufferBytes));
}

}  // namespace lumaris::app
