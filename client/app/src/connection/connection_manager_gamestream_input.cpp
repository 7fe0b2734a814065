/*
 * Sends the viewer's input to the active GameStream session and notes held keys and buttons in a
 * ledger, from which a later release tells the host what to let go. Outside GameStream mode
 * inputGameStream yields null and the senders return false. Releases run one after another through
 * a chain of pending results, and a failed one can be put back and retried. Quality requests carry
 * a token, so that a late answer to an older request does not override a newer one.
 */
#include <algorithm>
#include <cmath>

#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"

// How the connection manager forwards input and quality requests to the GameStream session, and
// releases what the viewer holds down on the host.
namespace lumaris::app {
namespace {

constexpr std::chrono::milliseconds kReleaseRetryDelay{250};
// The input capability level from which a host takes buttons pressed at a position.
constexpr qint64 kPositionedButtonLevel = 2;

// 0..1 of the picture as the protocol's 0..65535.
int scaledCoordinate(double value) {
    // Clamped before scaling, so a position outside the picture lands on its edge: 1.2 gives
    // 65535, while 0.5 gives 32767.5 and rounds to 32768.
    return int(std::lround(std::clamp(value, 0.0, 1.0) * 65535.0));
}

}  // namespace

GameStreamSessionNotifier* ConnectionManagerNotifier::inputGameStream() const {
    // The mode counts as well as the pointer: a session that is set while another mode is active
    // gets no input.
    return state_.mode == ConnectionMode::GameStreamDirect ? gameStream_.session : nullptr;
}

std::optional<int> ConnectionManagerNotifier::gameStreamResolutionCeiling() const {
    GameStreamSessionNotifier* session = inputGameStream();
    return session != nullptr ? session->dynamicResolutionCeilingHeight() : std::nullopt;
}

bool ConnectionManagerNotifier::sendGameStreamInput(GsInputType type, const GsInputFields& fields) {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) return false;
    const auto sent = session->sendInput(type, fields);
    // A missing result and a false one both count as not sent, so the callers leave the ledger as
    // it is.
    return sent && *sent;
}

bool ConnectionManagerNotifier::sendGameStreamRawKey(const QString& hostClientId, bool pressed, int keyCode) {
    // The key must be meant for the present target, and the phase must be GameStreamConnected, so
    // a key typed for one host does not reach another.
    if (!target_ || target_->hostClientId != hostClientId || state_.phase != ConnectionPhase::GameStreamConnected) {
        return false;
    }
    if (!sendGameStreamInput(pressed ? GsInputType::KeyDown : GsInputType::KeyUp,
                             {{"keyCode", keyCode}, {"modifiers", 0}})) {
        return false;
    }
    // Recorded only after a successful send. A key-up that failed therefore leaves the key in the
    // ledger, where a later release can still find it.
    inputLedger_.recordKey(keyCode, pressed);
    return true;
}

bool ConnectionManagerNotifier::sendGameStreamMouseButton(int button, bool pressed) {
    if (!sendGameStreamInput(GsInputType::MouseButton, {{"button", button}, {"pressed", pressed}})) return false;
    inputLedger_.recordMouseButton(button, pressed);
    return true;
}

bool ConnectionManagerNotifier::sendGameStreamMouseButtonAt(int button, bool pressed, double x, double y) {
    const GameStreamSessionNotifier* session = inputGameStream();
    // An unknown level counts as 1, below the required 2, so nothing is sent and the caller gets
    // false.
    if (session == nullptr || session->inputCapabilityLevel().value_or(1) < kPositionedButtonLevel) return false;
    if (!sendGameStreamInput(
            GsInputType::MouseButtonAt,
            {{"button", button}, {"pressed", pressed}, {"x", scaledCoordinate(x)}, {"y", scaledCoordinate(y)}})) {
        return false;
    }
    inputLedger_.recordMouseButton(button, pressed);
    return true;
}

bool ConnectionManagerNotifier::sendGameStreamMouseScroll(double dx, double dy) {
    return sendGameStreamInput(GsInputType::MouseScroll2D, {{"dx", dx}, {"dy", dy}});
}

bool ConnectionManagerNotifier::sendGameStreamMouseAbsolute(double x, double y) {
    return sendGameStreamInput(GsInputType::MouseAbsolute, {{"x", scaledCoordinate(x)}, {"y", scaledCoordinate(y)}});
}

bool ConnectionManagerNotifier::sendGameStreamMouseDelta(double dx, double dy) {
    return sendGameStreamInput(GsInputType::MouseMove, {{"dx", dx}, {"dy", dy}});
}

bool ConnectionManagerNotifier::sendGameStreamGamepadEvent(const GameStreamGamepadEvent& event) {
    GsInputFields fields{{"gamepadId", event.gamepadId}, {"eventType", event.eventType}};
    if (event.button) fields.insert(QStringLiteral("button"), *event.button);
    if (event.pressed) fields.insert(QStringLiteral("pressed"), *event.pressed);
    if (event.axis) fields.insert(QStringLiteral("axis"), *event.axis);
    if (event.value) fields.insert(QStringLiteral("value"), *event.value);
    if (!sendGameStreamInput(GsInputType::GamepadState, fields)) return false;
    // Only complete button events and disconnects touch the ledger; other events, such as an axis
    // move, are sent without a record.
    if (event.eventType == u"button" && event.button && event.pressed) {
        inputLedger_.recordGamepadButton(event.gamepadId, *event.button, *event.pressed);
    } else if (event.eventType == u"disconnected") {
        inputLedger_.recordGamepadDisconnected(event.gamepadId);
    }
    return true;
}

bool ConnectionManagerNotifier::sendGameStreamText(const QString& text) {
    return sendGameStreamInput(GsInputType::Text, {{"text", text}});
}

// True means that a release was queued, not that the host has carried it out. Without a session
// there is nobody to tell, so the ledger is just emptied.
bool ConnectionManagerNotifier::releaseGameStreamInput() {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) {
        inputLedger_.clear();
        return false;
    }
    queueGameStreamInputRelease(*session, {});
    return true;
}

std::shared_ptr<AsyncResult<bool>> ConnectionManagerNotifier::queueGameStreamInputRelease(
    GameStreamSessionNotifier& session, GameStreamInputReleaseOptions options) {
    auto release = std::make_shared<AsyncResult<bool>>();
    // The new result becomes the tail before the run starts, and the run waits for the old tail.
    // With A pending, B waits for A, and a C queued next waits for B.
    auto previous = std::exchange(pendingRelease_, release);
    runGameStreamInputRelease(std::move(previous), &session, options, release);
    return release;
}

QCoro::Task<> ConnectionManagerNotifier::runGameStreamInputRelease(std::shared_ptr<AsyncResult<bool>> previous,
                                                                   GameStreamSessionNotifier* session,
                                                                   GameStreamInputReleaseOptions options,
                                                                   std::shared_ptr<AsyncResult<bool>> release) {
    const Lifetime lifetime = lifetime_;
    if (previous) co_await AsyncResult<bool>::wait(previous);
    if (lifetime.expired()) {
        // Settled on this path too, because a later release or a teardown may be waiting for the
        // result.
        release->settle(false);
        co_return;
    }
    // Taken only once the previous release has finished, so whatever that one put back after a
    // failure is part of this snapshot.
    const GameStreamPressedInputSnapshot snapshot = inputLedger_.take();
    const bool released = co_await session->releaseInput(snapshot.held());
    if (lifetime.expired()) {
        release->settle(released);
        co_return;
    }
    if (!released && options.retainOnFailure) {
        // Input may have been sent during the await, so the snapshot goes back only if the ledger
        // has not changed in the meantime.
        inputLedger_.restoreIfUnchanged(snapshot);
        if (options.retryBudget > 0) {
            // Each retry carries a budget one lower: a budget of 2 allows two retries, with 1 and
            // then 0 left, and a failure at 0 arms no timer. A retry that finds another session
            // active does nothing.
            releaseRetry_ = clock_.startTimer(kReleaseRetryDelay, [this, session, options] {
                if (inputGameStream() != session) return;
                queueGameStreamInputRelease(*session,
                                            {.retainOnFailure = true, .retryBudget = options.retryBudget - 1});
            });
        }
    }
    // Cleared only while this release is still the tail; one queued during the await has taken the
    // field and waits for this one.
    if (pendingRelease_ == release) pendingRelease_.reset();
    release->settle(released);
}

std::optional<GameStreamQualityChangeRequest> ConnectionManagerNotifier::setGameStreamQuality(int bitrateKbps, int fps,
                                                                                              int height) {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) return std::nullopt;
    // Issued before the session is asked, so requests rank by when they were made and not by when
    // their answers arrive.
    const std::int64_t token = qualityGate_.issue();
    // Values out of range are clamped, not refused: 144 fps becomes 120 and 0 kbps becomes 1. The
    // height goes on unclamped.
    const int clampedFps = std::clamp(fps, 1, 120);
    const int clampedBitrate = std::clamp(bitrateKbps, 1, 100000);
    // Whether the height applies is worked out at once, while `committed` settles later, when the
    // session has answered.
    GameStreamQualityChangeRequest request{
        .resolutionApplies = gameStreamResolutionApplies(session->dynamicResolutionCeilingHeight(), height),
        .committed = std::make_shared<AsyncResult<bool>>()};
    commitGameStreamQuality(session, token, clampedFps, clampedBitrate, height, request.committed);
    return request;
}

QCoro::Task<> ConnectionManagerNotifier::commitGameStreamQuality(GameStreamSessionNotifier* session, std::int64_t token,
                                                                 int fps, int bitrate, int height,
                                                                 std::shared_ptr<AsyncResult<bool>> committed) {
    const Lifetime lifetime = lifetime_;
    const std::optional<bool> accepted = co_await session->requestQualityChange(bitrate, fps, height);
    // No answer, a refusal and a changed session all settle as false, so a waiter gets a result in
    // each case.
    if (lifetime.expired() || accepted != true || inputGameStream() != session) {
        committed->settle(false);
        co_return;
    }
    // If 60 fps and then 30 fps were requested and the answer for 60 comes last, its token is no
    // longer the latest and the frame rate in use stays at 30.
    committed->settle(qualityGate_.commitIfLatest(token, [this, fps] {
        frameRateInUse_ = fps;
        if (gameStream_.video) (void)gameStream_.video->updateFrameRate(fps);
    }));
}

QCoro::Task<bool> ConnectionManagerNotifier::setGameStreamHostDisplayResolution(int width, int height) {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) co_return false;
    const Lifetime lifetime = lifetime_;
    const std::optional<bool> sent = co_await session->setHostDisplayResolution(width, height);
    if (lifetime.expired() || !sent) co_return false;
    // Publishes the size that was requested; nothing is read back from the host here.
    setState({.gameStreamCurrentDisplay = HostDisplayMode{width, height, 0}});
    co_return true;
}

QCoro::Task<bool> ConnectionManagerNotifier::requestHostDisplayModes() {
    GameStreamSessionNotifier* session = inputGameStream();
    if (session == nullptr) co_return false;
    co_return (co_await session->requestDisplayModes()).has_value();
}

}  // namespace lumaris::app
