/*
 * Runs a media session's sockets and teardown on the UI loop. A readable socket is drained in
 * bounded passes, and each datagram is offered to its channel's reflexive probe before it goes on
 * to audio, video or control. Sockets belong to a setup generation, and a handler of an older
 * generation reads nothing. Callbacks hold lifetime_ weakly and stop once it has expired. Audio
 * and video share one decryptor, which is zeroed whenever it is replaced or dropped.
 */
#include "gamestream/gamestream_media_session.hpp"

#include <QNetworkDatagram>
#include <QTimer>

#include "gamestream/gamestream_async_wait.hpp"
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

// A host that floods a port does not hold the loop: a pass reads at most this many datagrams, and
// the rest wait for the next turn, after the timers and events that came meanwhile.
constexpr int kDatagramsPerPass = 256;

}  // namespace

GameStreamStunServer GameStreamStunServer::configured() {
    return {QStringLiteral(LUMARIS_GAMESTREAM_STUN_HOST)};
}

// Members are initialized in the header's declaration order, so video_ can take counters_,
// videoStatistics_ and quality_ only because they are declared before it. The lambdas capture
// this, so the session must stay at one address.
GameStreamMediaSession::GameStreamMediaSession(GameStreamMediaServices services)
    : clock_(services.clock),
      work_(std::move(services.work)),
      stun_(std::move(services.stun)),
      gcmDecrypt_(std::move(services.gcmDecrypt)),
      video_({.clock = clock_,
              .counters = counters_,
              .statistics = videoStatistics_,
              .window = quality_.statsWindow(),
              .requestKeyframe = [this](const QString& reason) { work_->track(requestIdr(reason)); },
              .keyframeArrived = [this] { idr_.cancelDeferred(); }}),
      workerCrypto_(std::move(services.workerCrypto)),
      handoffClock_(std::move(services.handoffClock)) {
    video_.setReconstruct(std::move(services.fecReconstruct));
    listenToControlForQuality();
    GameStreamStatsWindow& window = quality_.statsWindow();
    window.snapshotLatency = [this] { return videoStatistics_.latency.snapshotAndReset(); };
    window.expireIncompleteFrames = [this] { video_.expireFrames(); };
}

// The handler is kept as well as passed on, so that it can be applied again once a codec is known;
// videoCodec_ starts empty. A null handler clears both places.
void GameStreamMediaSession::setVideoDecoder(GsVideoFrameHandler handler) {
    videoHandler_ = std::move(handler);
    video_.setDecoder(videoCodec_, videoHandler_);
}

void GameStreamMediaSession::recordVideoTelemetry(const GameStreamVideoTelemetry& telemetry) {
    videoStatistics_.latency.record(telemetry);
}

// The frame is counted only when record answers with a value and that value is true; an empty or
// false answer leaves the window as it was.
void GameStreamMediaSession::recordFrameDecoded(std::int64_t frameIndex) {
    const auto accepted = videoStatistics_.decoded.record(frameIndex);
    if (accepted && *accepted) ++quality_.statsWindow().decodedFrames;
}

void GameStreamMediaSession::recordDecoderBackpressure() {
    ++quality_.statsWindow().backPressureEvents;
}

// lifetime_ goes first, so that a coroutine or callback woken by the resets below finds the
// session over and stops. path_.socket is null before control_ is reset, so nothing woken there
// finds a socket to send on.
GameStreamMediaSession::~GameStreamMediaSession() {
    // Every waiter on a pending message or a deferred key-frame request learns that it is over.
    lifetime_.reset();
    keepAlive_.reset();
    sockets_.close();
    path_.socket = nullptr;
    control_.reset();
    idr_.reset();
    dropDecryptor();
}

// One video reader is enough, whichever of the three it is, but the audio and control sockets are
// both required.
bool GameStreamMediaSession::isReceiving() const {
    return (sockets_.video || videoReceiver_ || nativeActive_) && sockets_.audio && sockets_.control;
}

quint16 GameStreamMediaSession::videoPort() const {
    return sockets_.video ? sockets_.video->localPort() : 0;
}

quint16 GameStreamMediaSession::audioPort() const {
    return sockets_.audio ? sockets_.audio->localPort() : 0;
}

quint16 GameStreamMediaSession::controlPort() const {
    return sockets_.control ? sockets_.control->localPort() : 0;
}

void GameStreamMediaSession::startStreaming(GameStreamCurrency currency) {
    control_.setStreaming(true);
    control_.startHeartbeat(std::move(currency));
    quality_.startStatistics();
}

void GameStreamMediaSession::dropDecoderConfiguration() {
    idr_.cancelDeferred();
    setVideoDecoder(nullptr);
    control_.listeners().liveness = nullptr;
}

void GameStreamMediaSession::setControlLivenessListener(std::function<void()> listener) {
    control_.listeners().liveness = std::move(listener);
}

std::optional<qint64> GameStreamMediaSession::inputCapabilityLevel() const {
    if (path_.socket == nullptr) return std::nullopt;
    return control_.inputProtocolVersion();
}

// Needs both a control socket and a committed target. An empty result means that there is no path,
// that the send failed, or that it gave no receipt to wait on.
std::optional<GameStreamReliableControlReceipt> GameStreamMediaSession::sendTerminate(bool reliable) {
    if (path_.socket == nullptr || !path_.committed) return std::nullopt;
    QByteArray plaintext(1, '\x05');
    plaintext += control_.nextSequenceBytes();
    const auto sent = control_.trySend(plaintext, reliable);
    return sent ? sent->receipt : std::nullopt;
}

// Without a receipt the answer is false at once; otherwise the wait for the acknowledgement is
// bounded by the limit.
QCoro::Task<bool> GameStreamMediaSession::terminate(std::chrono::milliseconds limit) {
    const auto receipt = sendTerminate(true);
    if (!receipt) co_return false;
    co_return co_await awaitResultWithin(clock_, receipt->acknowledged, limit, false);
}

void GameStreamMediaSession::terminateOnce() {
    sendTerminate(false);
}

QCoro::Task<> GameStreamMediaSession::close() {
    // Stopping the receivers can suspend, and the session may be destroyed meanwhile. This weak
    // copy lives in the coroutine's own frame, so it can still be checked before a member is
    // touched.
    const std::weak_ptr<int> lifetime = lifetime_;
    co_await stopVideoReceivers();
    if (lifetime.expired()) co_return;
    keepAlive_.reset();
    control_.stopHeartbeat();
    control_.setStreaming(false);
    // This raw pointer does not own the control socket, so it is cleared before the sockets close.
    path_.socket = nullptr;
    path_.committed.reset();
    sockets_.close();
    dropDecryptor();
}

void GameStreamMediaSession::resetTracking() {
    if (path_.race) path_.race->cancel();
    path_.race.reset();
    shareGate_.cancel();
    control_.reset();
    idr_.reset();
    quality_.reset();
    punch_.clear();
    audio_.reset();
    video_.reset();
    // Values are reset in place, because audio_, quality_ and video_ were constructed with this
    // same object.
    counters_ = {};
    videoStatistics_.resetSession();
}

void GameStreamMediaSession::installDecryptor(const GameStreamSessionKeys& keys) {
    dropDecryptor();
    decryptor_ = std::make_shared<GameStreamPacketDecryptor>(keys, GameStreamCrypto(gcmDecrypt_));
    audio_.setDecryptor(decryptor_);
    video_.setDecryptor(decryptor_);
}

void GameStreamMediaSession::dropDecryptor() {
    // Audio and video hold the same decryptor through shared pointers, so dropping this reference
    // alone would not wipe the keys. With no decryptor installed the call is harmless and can be
    // repeated.
    if (decryptor_) decryptor_->zeroize();
    decryptor_.reset();
    audio_.setDecryptor(nullptr);
    video_.setDecryptor(nullptr);
}

void GameStreamMediaSession::installSockets(GameStreamSocketSet sockets, std::int64_t generation) {
    sockets_.close();
    sockets_ = std::move(sockets);
    socketsGeneration_ = generation;
    // A flag left set by the previous sockets would make continueReading return without
    // scheduling, and datagrams beyond the limit could then wait unread on the new ones.
    readContinues_ = {};
    path_.socket = sockets_.control.get();
    const std::weak_ptr<int> lifetime = lifetime_;
    const auto subscribe = [this, lifetime, generation](QUdpSocket* socket, Channel channel, const char* name) {
        // The socket is the context object, so the connection ends with it. The captured
        // generation lets onReadable ignore a signal that belongs to replaced sockets.
        QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, lifetime, channel, generation] {
            if (!lifetime.expired()) onReadable(channel, generation);
        });
        // Captures no session state and therefore needs no lifetime check. Only the pointer to the
        // name is kept, so callers must pass a string literal.
        QObject::connect(socket, &QUdpSocket::errorOccurred, socket, [socket, name] {
            qCWarning(gameStreamSessionLog).noquote()
                << QStringLiteral("%1 socket error: %2").arg(QLatin1StringView(name), socket->errorString());
        });
    };
    subscribe(sockets_.video.get(), Channel::Video, "Video");
    subscribe(sockets_.audio.get(), Channel::Audio, "Audio");
    subscribe(sockets_.control.get(), Channel::Control, "Control");
}

void GameStreamMediaSession::closeSocketsOf(std::int64_t generation) {
    // A setup that was overtaken by a newer one must not close the newer one's sockets.
    if (socketsGeneration_ != generation || !sockets_.control) return;
    path_.socket = nullptr;
    sockets_.close();
}

ReflexiveProbe& GameStreamMediaSession::probeOf(Channel channel) {
    switch (channel) {
        case Channel::Video:
            return videoProbe_;
        case Channel::Audio:
            return audioProbe_;
        case Channel::Control:
            break;
    }
    return controlProbe_;
}

void GameStreamMediaSession::onReadable(Channel channel, std::int64_t generation) {
    const std::weak_ptr<int> lifetime = lifetime_;
    // Looked up again before each datagram, because handling the last one may have closed or
    // replaced the sockets or destroyed the session. Lifetime is tested first, before any member
    // is read.
    const auto current = [&]() -> QUdpSocket* {
        if (lifetime.expired() || socketsGeneration_ != generation) return nullptr;
        switch (channel) {
            case Channel::Video:
                return sockets_.video.get();
            case Channel::Audio:
                return sockets_.audio.get();
            case Channel::Control:
                break;
        }
        return sockets_.control.get();
    };
    int read = 0;
    for (QUdpSocket* socket = current(); socket != nullptr && socket->hasPendingDatagrams(); socket = current()) {
        // The count is tested before reading: datagrams 1 to 256 are read, and a 257th still
        // pending ends the pass. With exactly 256 waiting, the loop ends by itself and no timer is
        // started.
        if (read++ == kDatagramsPerPass) return continueReading(*socket, channel, generation);
        const QNetworkDatagram datagram = socket->receiveDatagram();
        // A datagram that the probe takes is a probe answer and must not reach the stream
        // handlers.
        if (probeOf(channel).offer(datagram.data())) continue;
        if (channel == Channel::Audio) {
            receiveAudio(datagram);
            continue;
        }
        if (channel == Channel::Video) {
            receiveVideo(datagram);
            continue;
        }
        if (channel != Channel::Control) continue;
        control_.receive(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()),
                         generation);
    }
}

// Qt may not emit readyRead again while datagrams are left unread, so a zero-delay timer resumes
// the reading. The flag allows one pending timer per channel.
void GameStreamMediaSession::continueReading(QUdpSocket& socket, Channel channel, std::int64_t generation) {
    bool& pending = readContinues_[std::size_t(channel)];
    if (pending) return;
    pending = true;
    const std::weak_ptr<int> lifetime = lifetime_;
    QTimer::singleShot(0, &socket, [this, lifetime, channel, generation] {
        if (lifetime.expired()) return;
        // Cleared before reading on, so that a pass which reaches the limit again can schedule the
        // next one.
        readContinues_[std::size_t(channel)] = false;
        onReadable(channel, generation);
    });
}

// Empty until a target is committed. Any channel other than Video gets the audio port, so this
// suits the two media channels only.
std::optional<GameStreamAudioReception::Source> GameStreamMediaSession::committedSource(Channel channel) const {
    if (!path_.committed) return std::nullopt;
    const quint16 port = channel == Channel::Video ? path_.committed->videoPort : path_.committed->audioPort;
    return GameStreamAudioReception::Source{path_.committed->host, port};
}

void GameStreamMediaSession::receiveAudio(const QNetworkDatagram& datagram) {
    // Refreshed for each datagram, since the target can be committed or cleared between two of
    // them.
    audio_.setCommittedSource(committedSource(Channel::Audio));
    audio_.process({datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort())});
}

void GameStreamMediaSession::receiveVideo(const QNetworkDatagram& datagram) {
    video_.setCommittedSource(committedSource(Channel::Video));
    video_.process({datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort())});
}

}  // namespace lumaris::app
