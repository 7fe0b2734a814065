#include "connection_doubles.hpp"

namespace lumaris::app::testing {

QCoro::Task<std::expected<void, QString>> ViewerSessionDouble::connect() {
    ++connects;
    co_return connectResult;
}

QCoro::Task<std::expected<PreparedPeerAuthorization, QString>> ViewerSessionDouble::prepareFreshWebRtcAuthorization() {
    // The older authorization is retired before pending is overwritten; otherwise it would stay
    // active and its retired event would never be set here.
    if (pending) co_await cancelFreshWebRtcAuthorization(pending);
    pending = std::make_shared<RemoteSessionPeerAuthorization>();
    pending->generation = ++generation_;
    co_return PreparedPeerAuthorization{pending};
}

bool ViewerSessionDouble::ownsFreshPeerAuthorization(const RemoteSessionPeerAuthorization& authorization) const {
    // Ownership goes by address, so an authorization that a newer one replaced is refused.
    return authorization.active && pending.get() == &authorization;
}

bool ViewerSessionDouble::bindFreshWebRtcAuthorizationHost(const RemoteSessionPeerAuthorization& authorization,
                                                           const QString& hostId) {
    if (!ownsFreshPeerAuthorization(authorization)) return false;
    boundHosts.append(hostId);
    return true;
}

bool ViewerSessionDouble::completeFreshWebRtcAuthorization(const RemoteSessionPeerAuthorization& authorization,
                                                           const QString& hostId, const QString& sessionId) {
    if (!ownsFreshPeerAuthorization(authorization) || !boundHosts.contains(hostId)) return false;
    // The argument is the very object pending owns, so it is marked inactive before the reset and
    // not touched afterwards.
    pending->active = false;
    pending.reset();
    completed.append(hostId + u'/' + sessionId);
    return true;
}

QCoro::Task<> ViewerSessionDouble::cancelFreshWebRtcAuthorization(
    std::shared_ptr<RemoteSessionPeerAuthorization> authorization) {
    // A cancel of an authorization already completed, replaced or cancelled changes nothing and is
    // not counted.
    if (authorization != pending) co_return;
    ++cancellations;
    // The by-value parameter keeps the object alive past this reset, and whoever waits on retired
    // finds pending already empty.
    pending.reset();
    authorization->active = false;
    authorization->retired->set();
}

QCoro::Task<std::expected<void, QString>> ViewerSessionDouble::stopCompanionTransport() {
    ++companionStops;
    co_return std::expected<void, QString>{};
}

WebRtcViewerSession& ViewerSessionsDouble::sessionFor(const QString& hostClientId) {
    return of(hostClientId);
}

ViewerSessionDouble& ViewerSessionsDouble::of(const QString& hostClientId) {
    auto& session = sessions_[hostClientId];
    if (!session) session = std::make_unique<ViewerSessionDouble>();
    return *session;
}

QCoro::Task<bool> StartUpDouble::connect(std::shared_ptr<GameStreamStartUpContext> context) {
    context->beginConnecting();
    held.append({context});
    // The answer is copied out because a later connect may grow the list while this one is
    // suspended.
    const auto answer = held.last().answer;
    co_return co_await AsyncResult<bool>::wait(answer);
}

void StartUpDouble::commit(int index, GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates,
                           WebRtcViewerSession* companion) {
    const Held& connect = held.at(index);
    connect.context->adoptSession(session, rates);
    if (companion != nullptr) connect.context->adoptCompanion(*companion);
    connect.context->commit({.codec = GsVideoCodec::H265, .decoderName = QStringLiteral("VideoToolbox")},
                            {.width = 2560, .height = 1440}, {.textureId = 7});
    // Settled last, so the parked connect returns true only once the context has its session,
    // companion and committed picture.
    connect.answer->settle(true);
}

void StartUpDouble::fallBack(int index, const QString& reason) {
    const Held connect = held.at(index);
    // The coroutine runs on unawaited, so the lambda captures nothing and takes copies: its
    // parameters live in the coroutine frame, while the closure dies with this statement.
    [](Held held, QString reason) -> QCoro::Task<> { held.answer->settle(co_await held.context->fallBack(reason)); }(
                                      connect, reason);
}

void StartUpDouble::releaseAll() {
    for (const Held& connect : held) connect.answer->settle(false);
}

QCoro::Task<std::expected<void, GameStreamError>> IdleSessionMedia::open(GameStreamLaunchedStream, GameStreamCurrency) {
    co_return std::unexpected(GameStreamError::state(QStringLiteral("no media in this test")));
}

QCoro::Task<bool> IdleSessionMedia::terminate(std::chrono::milliseconds) {
    co_return false;
}

QCoro::Task<> IdleSessionMedia::close() {
    co_return;
}

QCoro::Task<bool> IdleSessionMedia::releaseInput(GsHeldInput) {
    co_return false;
}

QCoro::Task<std::optional<GameStreamIdrDispatch>> IdleSessionMedia::requestIdr(QString) {
    co_return std::nullopt;
}

std::expected<bool, GameStreamError> ScriptedControlMedia::sendInput(GsInputType type, const GsInputFields& fields) {
    if (!takesInput) return false;
    inputs.append({type, fields});
    return true;
}

QCoro::Task<bool> ScriptedControlMedia::releaseInput(GsHeldInput held) {
    releases.append(std::move(held));
    auto answer = releaseAnswers.emplaceBack(std::make_shared<AsyncResult<bool>>());
    // Without holding, the answer is settled before the wait; with it, the caller stays suspended
    // until the stored answer is settled.
    if (!holding_) answer->settle(false);
    co_return co_await AsyncResult<bool>::wait(answer);
}

QCoro::Task<std::optional<bool>> ScriptedControlMedia::requestQualityChange(int bitrateKbps, int fps, int height) {
    qualityRequests.append({bitrateKbps, fps, height});
    auto answer = qualityAnswers.emplaceBack(std::make_shared<AsyncResult<std::optional<bool>>>());
    if (!holding_) answer->settle(std::nullopt);
    co_return co_await AsyncResult<std::optional<bool>>::wait(answer);
}

void ScriptedControlMedia::stopHolding() {
    // Cleared first, so requests made from here on are answered at once instead of being held.
    holding_ = false;
    for (const auto& answer : releaseAnswers) answer->settle(false);
    for (const auto& answer : qualityAnswers) answer->settle(std::nullopt);
}

}  // namespace lumaris::app::testing
