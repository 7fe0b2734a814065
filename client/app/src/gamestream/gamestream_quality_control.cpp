/*
 * Sends quality and display requests over the control channel and applies their outcome to the
 * bitrate, frame rate and resolution state. Quality changes pass through a serializer, which calls
 * back into dispatchQualityIntent to encode, send and await each one. Coroutines may resume after
 * a session reset or after destruction, so they test a lifetime token before touching members and
 * an epoch before changing session state. A session starts with begin, and reset returns
 * everything to idle and outdates whatever is still waiting.
 */
#include "gamestream/gamestream_quality_control.hpp"

#include <QtEndian>

#include <algorithm>

#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {
namespace {

// Reads four bytes, lowest first, so 05 01 00 00 gives 261. The array must hold at least four.
std::uint32_t sequenceOf(const QByteArray& sequenceBytes) {
    return qFromLittleEndian<std::uint32_t>(sequenceBytes.constData());
}

}  // namespace

GameStreamQualityControl::GameStreamQualityControl(Clock& clock, GameStreamControlChannel& control,
                                                   const GameStreamControlPath& path,
                                                   const GameStreamReceptionCounters& counters)
    : clock_(clock),
      control_(control),
      path_(path),
      counters_(counters),
      serializer_([this](GsQualityRequestIntent intent) { return dispatchQualityIntent(std::move(intent)); }) {}

GameStreamQualityControl::~GameStreamQualityControl() {
    // Expires the token before any member is destroyed, so a coroutine resumed during teardown
    // sees that the object is gone.
    lifetime_.reset();
    statisticsTimer_.reset();
}

void GameStreamQualityControl::begin(GameStreamQualitySetup setup, std::function<bool()> currency) {
    setup_ = std::move(setup);
    sessionCurrency_ = std::move(currency);
    // Negative rates from the setup count as 0.
    bitrate_.reset(std::max(0, setup_.initialBitrateKbps), std::max(0, setup_.targetBitrateKbps));
    currentFps_ = setup_.launchFps;
    targetFps_ = setup_.targetFps;
    lastFpsChange_.reset();
    fpsHealthySince_.reset();
    pressureCeiling_.reset();
    fpsGate_.clear();
    resolution_.reset();
    // Without a launched size there is nothing to scale.
    if (setup_.width <= 0 || setup_.height <= 0) return;
    // A refused setup only switches adaptive resolution off; the session goes on with resolution_
    // empty, which later code checks for.
    auto controller = GameStreamAdaptiveResolutionController::create(setup_.dimensions, setup_.width, setup_.height);
    if (controller) {
        resolution_ = std::move(*controller);
    } else {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Adaptive resolution is off: ") + controller.error().message;
    }
}

void GameStreamQualityControl::reset() {
    // Raising the epoch first makes each Currency taken earlier stale, so a request still waiting
    // cannot alter the next session's rates or height.
    ++epoch_;
    streaming_ = false;
    statisticsTimer_.reset();
    manual_.clear();
    serializer_.cancel();
    setup_ = {};
    sessionCurrency_ = nullptr;
    resolution_.reset();
    decodedDimensionsReported_ = false;
    bitrate_.reset(0, 0);
    fpsGate_.clear();
    commitSequence_.clear();
    commits_.clear();
    latestDimensionSequence_.reset();
    currentFps_ = targetFps_ = 0;
    lastFpsChange_.reset();
    fpsHealthySince_.reset();
    pressureCeiling_.reset();
    // The two callbacks are carried across the clearing of the window, as they are not session
    // data and would otherwise be lost with it.
    auto snapshot = std::move(window_.snapshotLatency);
    auto expire = std::move(window_.expireIncompleteFrames);
    window_ = {};
    window_.snapshotLatency = std::move(snapshot);
    window_.expireIncompleteFrames = std::move(expire);
    countersAtLastTick_ = {};
    backPressureStreak_ = 0;
    lastStatistics_.reset();
}

bool GameStreamQualityControl::canSend() const {
    // The path is held by reference, so this sees its present socket and commitment at each call.
    // An unset currency callback, as after reset, also means no.
    return path_.socket != nullptr && path_.committed.has_value() && sessionCurrency_ && sessionCurrency_();
}

bool GameStreamQualityControl::isCurrent(Currency currency) const {
    // The epoch catches a reset in between, and the callback lets the session's owner declare it
    // over.
    return currency.epoch == epoch_ && sessionCurrency_ && sessionCurrency_();
}

std::optional<int> GameStreamQualityControl::dynamicResolutionCeilingHeight() const {
    if (setup_.protocol < 2 || !resolutionEnabled()) return std::nullopt;
    return resolution_->sessionHeight();
}

void GameStreamQualityControl::reportDecodedDimensions(int width, int height) {
    if (width <= 0 || height <= 0) return;
    // From here on handleQualityCommit stops reporting committed dimensions, since the decoder's
    // are known.
    decodedDimensionsReported_ = true;
    if (resolution_) resolution_->commitHeight(height, now());
}

// Empty means the request was not sent, for lack of a path or because the serializer gave no
// result to wait on. Otherwise the token ensures that only the latest manual change applies its
// values.
QCoro::Task<std::optional<bool>> GameStreamQualityControl::requestQualityChange(int bitrateKbps, int fps, int height) {
    if (!canSend()) co_return std::nullopt;
    const int token = manual_.issue();
    std::optional<GsAdaptiveResolutionDecision> decision;
    if (resolutionEnabled()) {
        // Height 0 asks for the full session height. With a session height of 1080, 0 and 1440
        // both give 1080, and 720 stays 720.
        const int target =
            height == 0 ? resolution_->sessionHeight() : std::clamp(height, 1, resolution_->sessionHeight());
        decision = resolution_->dimensionsForHeight(target, target < resolution_->currentHeight());
    }
    const auto waiter = sendQualityRequest(bitrateKbps, fps, decision);
    if (!waiter) {
        // The token is given back because no outcome will ever arrive for it.
        manual_.abandon(token);
        co_return std::nullopt;
    }
    const std::weak_ptr<int> lifetime = lifetime_;
    const GsQualityRequestResult result = co_await AsyncResult<GsQualityRequestResult>::wait(waiter);
    // manual_ belongs to this object, so it must not be touched once the lifetime has ended.
    if (lifetime.expired()) co_return false;
    co_return manual_.commitIfLatest(token, result.acknowledged,
                                     [&] { applyManualChange(result, bitrateKbps, fps, height); });
}

void GameStreamQualityControl::applyManualChange(const GsQualityRequestResult& result, int bitrateKbps, int fps,
                                                 int height) {
    // Without a bitrate from the host, the lowest of request, route cap and current rate is
    // assumed. A request for 20000 with cap 15000 and current 18000 gives 15000; a host commit of
    // 12000 overrides that.
    int applied =
        std::min({bitrateKbps, setup_.publicRouteBitrateCapKbps.value_or(bitrateKbps), bitrate_.currentKbps()});
    if (result.commit && result.commit->bitrateKbps) applied = *result.commit->bitrateKbps;
    // The requested rate stays the target even when less was applied, so 12000 can be current
    // while 20000 is the goal.
    bitrate_.reset(std::max(0, applied), std::max(0, bitrateKbps));
    if (const auto appliedRate = appliedFps(result.commit, currentFps_, fps)) currentFps_ = *appliedRate;
    targetFps_ = fps;
    // A manual change restarts the frame rate history, so earlier health or pressure does not
    // count against the new target.
    lastFpsChange_ = now();
    fpsHealthySince_.reset();
    pressureCeiling_.reset();
    if (resolution_) resolution_->commitUserCeiling(height, now());
}

GameStreamQualityRequestSerializer::Waiter GameStreamQualityControl::sendQualityRequest(
    int bitrateKbps, int fps, std::optional<GsAdaptiveResolutionDecision> resolutionDecision) {
    if (!canSend()) return nullptr;
    GsQualityRequestIntent intent{.bitrateKbps = bitrateKbps, .fps = fps};
    if (resolutionEnabled()) {
        // Without an explicit decision the height still pending is repeated, or else the current
        // one, so a change of bitrate alone does not undo a resolution change under way.
        const auto dimensions = resolutionDecision.value_or(resolution_->dimensionsForHeight(
            resolution_->pendingHeight().value_or(resolution_->currentHeight()), false));
        intent.width = dimensions.width;
        intent.height = dimensions.height;
    }
    return serializer_.enqueue(intent);
}

// Gives the frame rate that may be taken as in force, or nothing when that is unknown. Protocol 3
// and up trusts only the commit, and protocol 2 needs a commit to conclude anything. Otherwise the
// lower rate is assumed: 60 to 30 gives 30, but 60 to 120 stays 60, since a rise is not confirmed.
std::optional<int> GameStreamQualityControl::appliedFps(const std::optional<GsQualityCommit>& commit, int fromFps,
                                                        int requestedFps) const {
    if (setup_.protocol >= 3) return commit ? commit->fps : std::nullopt;
    if (setup_.protocol == 2 && !commit) return std::nullopt;
    return std::min(fromFps, requestedFps);
}

QCoro::Task<std::optional<GsQualityRequestResult>> GameStreamQualityControl::dispatchQualityIntent(
    GsQualityRequestIntent intent) {
    // Checked again because the intent may have waited in the serializer while the path or session
    // went away.
    if (!canSend()) co_return std::nullopt;
    const QByteArray sequenceBytes = control_.nextSequenceBytes();
    const std::uint32_t sequence = sequenceOf(sequenceBytes);
    const int protocol = setup_.protocol;
    QByteArray plaintext;
    if (protocol >= 2) {
        auto encoded = encodeGameStreamQualityV2Request(intent.bitrateKbps, intent.fps, intent.width, intent.height,
                                                        protocol, sequence);
        if (!encoded) {
            qCWarning(gameStreamSessionLog).noquote()
                << QStringLiteral("Quality request not sent: ") + encoded.error().message;
            co_return std::nullopt;
        }
        plaintext = std::move(*encoded);
        // Marks this as the newest request with dimensions, so commits for older ones no longer
        // move the height.
        if (intent.height) latestDimensionSequence_ = sequence;
        const QString dimensions = intent.width ? QStringLiteral("%1x%2").arg(*intent.width).arg(*intent.height)
                                                : QStringLiteral("fixed dimensions");
        qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Requested quality change v%1: %2kbps @ %3fps, %4")
                                                      .arg(protocol)
                                                      .arg(intent.bitrateKbps)
                                                      .arg(intent.fps)
                                                      .arg(dimensions);
    } else {
        plaintext = encodeGameStreamQualityV1Request(intent.bitrateKbps, intent.fps, sequence);
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Requested quality change: %1kbps @ %2fps").arg(intent.bitrateKbps).arg(intent.fps);
    }
    const auto sent = control_.trySend(plaintext, true);
    if (!sent || !sent->receipt) co_return std::nullopt;

    // Taken before the wait, so the checks below compare against the session that sent the
    // request.
    const Currency dispatched = currency();
    const std::weak_ptr<int> lifetime = lifetime_;
    const bool acknowledged = co_await AsyncResult<bool>::wait(sent->receipt->acknowledged);
    // Only locals are used here, as the commit map is gone with the object.
    if (lifetime.expired()) co_return GsQualityRequestResult{acknowledged, sequence, std::nullopt, intent};
    std::optional<GsQualityCommit> commit;
    // The commit is removed whatever the outcome, so the map does not keep entries for finished
    // requests.
    if (const auto found = commits_.find(sequence); found != commits_.end()) {
        commit = found->second;
        commits_.erase(found);
    }
    // A late acknowledgement from an earlier session still reaches the waiter, but leaves the
    // present rates alone.
    if (acknowledged && isCurrent(dispatched)) {
        if (const auto applied = appliedFps(commit, currentFps_, intent.fps)) currentFps_ = *applied;
        if (commit && commit->bitrateKbps && commit->fps) bitrate_.reconcileAuthoritativeHostRate(*commit->bitrateKbps);
    }
    // Only the newest request with dimensions may withdraw the pending height. If 10 fails after
    // 12 was sent, the height asked for by 12 stays pending.
    if (!acknowledged && intent.height && latestDimensionSequence_ == sequence && isCurrent(dispatched)) {
        if (resolution_) resolution_->rejectPending(*intent.height, now());
        latestDimensionSequence_.reset();
    }
    co_return GsQualityRequestResult{acknowledged, sequence, commit, intent};
}

QCoro::Task<std::optional<bool>> GameStreamQualityControl::requestDisplayModes() {
    if (!canSend()) co_return std::nullopt;
    // The message is one type byte followed by the sequence bytes, which is how the reply is
    // matched to it.
    QByteArray plaintext(1, static_cast<char>(kDisplayModesRequestType));
    plaintext += control_.nextSequenceBytes();
    qCInfo(gameStreamSessionLog) << "Requested host display modes over GameStream control";
    co_return co_await sendDisplayRequest(std::move(plaintext));
}

QCoro::Task<std::optional<bool>> GameStreamQualityControl::setHostDisplayResolution(int width, int height) {
    // Sizes outside 1 to 65535 are refused before a sequence number is taken.
    if (!canSend() || width < 1 || width > 65535 || height < 1 || height > 65535) co_return std::nullopt;
    const QByteArray sequenceBytes = control_.nextSequenceBytes();
    const QByteArray plaintext = encodeGameStreamDisplayResolutionRequest(width, height, sequenceOf(sequenceBytes));
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Requested host display resolution %1x%2 over GameStream control").arg(width).arg(height);
    co_return co_await sendDisplayRequest(plaintext);
}

// Empty means nothing was sent, and false means it was sent but not acknowledged. No member is
// read after the wait, so no lifetime check is needed.
QCoro::Task<std::optional<bool>> GameStreamQualityControl::sendDisplayRequest(QByteArray plaintext) {
    const auto sent = control_.trySend(plaintext, true);
    if (!sent || !sent->receipt) co_return std::nullopt;
    co_return co_await AsyncResult<bool>::wait(sent->receipt->acknowledged);
}

}  // namespace lumaris::app
