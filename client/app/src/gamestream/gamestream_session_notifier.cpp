/*
 * Runs the life of one session: connecting, disconnecting, disposal, and passing calls on to the
 * media object. connect and disconnect each publish a shared flight object that later callers
 * join, while the work itself runs in a coroutine registered with the work tracker. Each start,
 * disconnect and disposal advances the generation, and suspended steps compare it with their own
 * before they change the state. Coroutines also watch a weak lifetime reference, because the
 * session may be destroyed while they wait.
 */
#include "gamestream/gamestream_session_notifier.hpp"

#include <QRandomGenerator>

#include <array>

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {

GameStreamSessionNotifier::GameStreamSessionNotifier(QString hostAddress, GameStreamSessionServices services,
                                                     std::shared_ptr<GameStreamSessionMedia> media, QObject* parent)
    : QObject(parent),
      hostAddress_(std::move(hostAddress)),
      clock_(services.clock),
      relay_(std::move(services.relay)),
      parityRepairAvailable_(services.parityRepairAvailable),
      media_(std::move(media)),
      work_(std::move(services.work)) {
    capability_.uniqueId = generateUniqueId();
}

GameStreamSessionNotifier::~GameStreamSessionNotifier() {
    dispose();
}

QString GameStreamSessionNotifier::generateUniqueId() {
    // Two 32-bit words are 8 bytes, which give an id of 16 hex digits.
    std::array<quint32, 2> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words)).toHex());
}

GameStreamCurrency GameStreamSessionNotifier::currency() const {
    // The generation is captured by value and the counter only goes up, so a test that has turned
    // false never becomes true again.
    return [this, lifetime = Lifetime(lifetime_), generation = generation_] { return isCurrent(lifetime, generation); };
}

bool GameStreamSessionNotifier::isCurrent(const Lifetime& lifetime, std::int64_t generation) const {
    return !lifetime.expired() && !disposed_ && generation_ == generation;
}

void GameStreamSessionNotifier::updateState(const GsSessionStateChange& change) {
    if (disposed_) return;
    // Stored before the signal, so that a slot reading state() sees the new state.
    state_ = state_.copyWith(change);
    Q_EMIT stateChanged(state_);
}

QCoro::Task<bool> GameStreamSessionNotifier::connect(GameStreamConnectRequest request) {
    if (disposed_) co_return false;
    // A caller that joins gets the result of the start in flight; its own request is not used.
    if (connectFlight_) co_return co_await AsyncResult<bool>::wait(connectFlight_);
    // The state alone is not enough: if it says streaming but the media no longer receive, a new
    // start is made.
    if (state_.status == GsSessionStatus::Streaming && media_->isReceiving()) co_return true;
    auto flight = std::make_shared<AsyncResult<bool>>();
    // Must be set before runConnect is called. A QCoro task starts running at once and may finish
    // before the call returns; its reset would then come too early and leave a finished flight
    // behind.
    connectFlight_ = flight;
    work_->track(runConnect(std::move(request), flight));
    co_return co_await AsyncResult<bool>::wait(flight);
}

QCoro::Task<> GameStreamSessionNotifier::runConnect(GameStreamConnectRequest request,
                                                    std::shared_ptr<AsyncResult<bool>> flight) {
    const Lifetime lifetime = lifetime_;
    const bool streaming = co_await connectSession(std::move(request));
    // Cleared before settling, so that a waiter which calls connect again begins a new start
    // instead of joining this finished one.
    if (!lifetime.expired() && connectFlight_ == flight) connectFlight_.reset();
    // Settled even when the session is gone, or the callers of connect would never resume.
    flight->settle(streaming);
}

QCoro::Task<bool> GameStreamSessionNotifier::connectSession(GameStreamConnectRequest request) {
    const Lifetime lifetime = lifetime_;
    // The two flights cannot wait for each other: a disconnect already running took its copy of
    // `connectFlight_` before this start existed, and one that begins later is not seen here.
    if (const auto disconnecting = disconnectFlight_) {
        co_await disconnecting->wait();
        if (lifetime.expired()) co_return false;
    }
    if (disposed_) co_return false;
    const std::int64_t generation = ++generation_;
    co_await closeLocalResources();
    if (!isCurrent(lifetime, generation)) co_return false;

    const StartOutcome outcome = co_await startSession(generation, std::move(request));
    // Both true (streaming) and false (superseded) end here without an error state; only an error
    // goes on to the cleanup below.
    if (outcome.result) co_return *outcome.result;
    if (lifetime.expired()) co_return false;

    const QString failure = outcome.result.error().message;
    qCCritical(gameStreamSessionLog).noquote() << QStringLiteral("Connection failed: ") + failure;
    co_await closeLocalResources();
    // Without a launch there is no stream on the host to end. If a disconnect superseded this
    // start, that disconnect sends the cancel itself.
    if (outcome.launched && isCurrent(lifetime, generation)) co_await cancelRemoteSession();
    if (isCurrent(lifetime, generation)) {
        updateState({.status = GsSessionStatus::Error, .errorMessage = failure});
    }
    co_return false;
}

QCoro::Task<> GameStreamSessionNotifier::disconnect() {
    if (disposed_) co_return;
    auto flight = disconnectFlight_;
    if (!flight) {
        flight = std::make_shared<AsyncEvent>();
        disconnectFlight_ = flight;
        work_->track(runDisconnect(flight));
    }
    co_await flight->wait();
}

QCoro::Task<> GameStreamSessionNotifier::runDisconnect(std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await disconnectSession();
    if (!lifetime.expired() && disconnectFlight_ == flight) disconnectFlight_.reset();
    flight->set();
}

QCoro::Task<> GameStreamSessionNotifier::disconnectSession() {
    const Lifetime lifetime = lifetime_;
    // Read before the first wait, so that it names the start this disconnect interrupts and not a
    // later one.
    const auto connecting = connectFlight_;
    const std::int64_t generation = ++generation_;
    const auto media = media_;
    dropDecoderConfiguration();
    // Has to come before the sockets are closed, since the message needs the control path. The
    // wait for the host is limited to 150 ms.
    co_await media->terminate(kTerminateAckLimit);
    if (lifetime.expired()) co_return;
    co_await closeLocalResources();
    if (lifetime.expired()) co_return;
    // A disposal during the waits has moved the generation on, and the state is then left alone.
    if (!disposed_ && generation_ == generation) {
        updateState({.status = GsSessionStatus::Disconnected,
                     .stats = GsSessionStats{},
                     .decodableVideoCodecs = GsVideoCodecSet{},
                     .encoderName = QString(),
                     .clearVideoCodec = true});
    }
    // The interrupted start may still have a launch request on its way. Cancelling only after it
    // has ended keeps the host from launching a stream after the cancel.
    if (connecting) {
        co_await AsyncResult<bool>::wait(connecting);
        if (lifetime.expired()) co_return;
    }
    co_await cancelRemoteSession();
    qCInfo(gameStreamSessionLog) << "GameStream session disconnected";
}

void GameStreamSessionNotifier::dispose() {
    if (disposed_) return;
    // Sent while the control path is still open, and without waiting, because the destructor runs
    // this too and cannot suspend.
    media_->terminateOnce();
    disposed_ = true;
    ++generation_;
    dropDecoderConfiguration();
    // The tracker takes over both tasks, so they can finish after the session is destroyed.
    work_->track(closeLocalResources());
    work_->track(cancelRemoteSession());
}

std::expected<bool, GameStreamError> GameStreamSessionNotifier::sendInput(GsInputType type,
                                                                          const GsInputFields& fields) {
    if (disposed_) return false;
    return media_->sendInput(type, fields);
}

std::optional<qint64> GameStreamSessionNotifier::inputCapabilityLevel() const {
    if (disposed_) return std::nullopt;
    return media_->inputCapabilityLevel();
}

QCoro::Task<bool> GameStreamSessionNotifier::releaseInput(GsHeldInput held) {
    if (disposed_) co_return false;
    // The local copy keeps the media object alive if the session is destroyed while the call is
    // suspended. The other forwarding coroutines do the same.
    const auto media = media_;
    co_return co_await media->releaseInput(std::move(held));
}

QCoro::Task<std::optional<GameStreamIdrDispatch>> GameStreamSessionNotifier::requestIdr(QString reason) {
    if (disposed_) co_return std::nullopt;
    const auto media = media_;
    co_return co_await media->requestIdr(std::move(reason));
}

void GameStreamSessionNotifier::setControlLivenessListener(std::function<void()> listener) {
    if (!disposed_) media_->setControlLivenessListener(std::move(listener));
}

QCoro::Task<std::optional<bool>> GameStreamSessionNotifier::requestQualityChange(int bitrateKbps, int fps, int height) {
    if (disposed_) co_return std::nullopt;
    const auto media = media_;
    co_return co_await media->requestQualityChange(bitrateKbps, fps, height);
}

QCoro::Task<std::optional<bool>> GameStreamSessionNotifier::requestDisplayModes() {
    if (disposed_) co_return std::nullopt;
    const auto media = media_;
    co_return co_await media->requestDisplayModes();
}

QCoro::Task<std::optional<bool>> GameStreamSessionNotifier::setHostDisplayResolution(int width, int height) {
    if (disposed_) co_return std::nullopt;
    const auto media = media_;
    co_return co_await media->setHostDisplayResolution(width, height);
}

void GameStreamSessionNotifier::setDisplayListeners(GsDisplayModesListener modes, GsDisplayChangeListener change) {
    if (!disposed_) media_->setDisplayListeners(std::move(modes), std::move(change));
}

// Copies the values as they are now, so the negotiation and the rate plan must be settled before
// the call.
GameStreamQualitySetup GameStreamSessionNotifier::qualitySetup(std::int64_t generation) {
    return {.protocol = negotiatedQuality_.protocol,
            .dimensions = negotiatedQuality_.dimensions,
            .width = state_.width,
            .height = state_.height,
            .initialBitrateKbps = ratePlan_.initialBitrateKbps,
            .targetBitrateKbps = ratePlan_.targetBitrateKbps,
            .launchFps = ratePlan_.launchFps,
            .targetFps = ratePlan_.targetFps,
            .publicRouteBitrateCapKbps = publicRouteBitrateCapKbps_,
            .reportState = [this, lifetime = Lifetime(lifetime_), generation](const GsSessionStateChange& change) {
                // Reports from the media of an earlier start are dropped, so they cannot overwrite
                // the state of a newer one.
                if (isCurrent(lifetime, generation)) updateState(change);
            }};
}

void GameStreamSessionNotifier::dropDecoderConfiguration() {
    media_->dropDecoderConfiguration();
    // Cleared together with the decoder so that no display callback arrives from a session that is
    // ending. The audio decoder is kept.
    media_->setDisplayListeners(nullptr, nullptr);
    decoder_ = {};
}

QCoro::Task<> GameStreamSessionNotifier::closeLocalResources() {
    const Lifetime lifetime = lifetime_;
    const auto media = media_;
    co_await media->close();
    // The media are closed in either case, but the members may be reset only while the session
    // exists.
    if (lifetime.expired()) co_return;
    resetSessionTracking();
}

// Clears only what belongs to one stream. The capability, the server information and the monitor
// preselection stay, because every connect runs this before it starts, and clearing them would
// lose what was prepared for that launch.
void GameStreamSessionNotifier::resetSessionTracking() {
    media_->resetTracking();
    selectedCodec_.reset();
    negotiatedQuality_ = {};
    dynamicResolution_ = false;
    ratePlan_ = {};
    publicRouteBitrateCapKbps_.reset();
    sessionKeys_.reset();
    hostSessionNumber_.reset();
}

}  // namespace lumaris::app
