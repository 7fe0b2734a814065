/*
 * Carries requests about a running host and its viewers to the native side and judges the answers.
 * Each public operation checks `live_` and its arguments, notes `generation_`, awaits the endpoint
 * and asks `changedSince` before it relies on the answer. A failed snapshot or revoke gives up the
 * whole host through `failClosedAfterNativeLoss`, while a failed control request or display switch
 * fails alone. `authorize` and `revoke` maintain `authorizedViewerIds_`, against which
 * `sessionSnapshot` checks what the native side reports.
 */
#include <array>
#include <limits>

#include "host/gamestream_host_checks.hpp"
#include "host/macos_gamestream_host_controller.hpp"

namespace lumaris::app {
namespace {

// Matched as whole strings: `/launch` passes, `/launch/` does not.
const std::array<QString, 4> kControlPaths{QStringLiteral("/serverinfo"), QStringLiteral("/launch"),
                                           QStringLiteral("/cancel"), QStringLiteral("/punch")};
// Spells out `kAnswerLimit`, which is 2000 ms; the text has to follow when the limit moves.
const QString kNoAnswer = QStringLiteral("no answer within 2 s");

}  // namespace

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::registrationSnapshot() {
    const auto self = shared_from_this();
    if (!live_) co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to publish"));
    // Copied before the wait: looking at `live_` alone would miss a host stopped and started again
    // meanwhile.
    const auto generation = generation_;
    const auto answer = co_await endpoint_.snapshot(kAnswerLimit);
    // A late or missing answer about a host that is gone already says nothing of the current one.
    if (changedSince(generation)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during snapshot"));
    }
    // Tested before `answer` is dereferenced, because it is empty when the limit passed first.
    if (!answer) co_return failClosedAfterNativeLoss(QStringLiteral("macOS GameStream snapshot failed: ") + kNoAnswer);
    if (!answer->success || !isValidStartResponse(*answer)) {
        co_return failClosedAfterNativeLoss(
            answer->error.value_or(QStringLiteral("Native macOS GameStream snapshot was incomplete")));
    }
    currentEndpoint_ = answer;
    co_return *answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::sessionSnapshot() {
    const auto self = shared_from_this();
    if (!live_) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to inspect sessions"));
    }
    const auto generation = generation_;
    const auto answer = co_await endpoint_.sessionSnapshot();
    if (changedSince(generation)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during session snapshot"));
    }
    // The set is read after the wait, so a viewer authorized or revoked in the meantime is judged
    // by the present state.
    if (!isValidSessionSnapshot(answer, authorizedViewerIds_)) {
        co_return failClosedAfterNativeLoss(
            answer.error.value_or(QStringLiteral("Native macOS GameStream session snapshot was malformed")));
    }
    co_return answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::authorize(QString viewerId, bool captureCursor,
                                                                      QString hostId) {
    const auto self = shared_from_this();
    if (!live_ || !isValidHostIdentity(viewerId) || !isValidHostIdentity(hostId)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to authorize"));
    }
    const auto generation = generation_;
    const auto answer = co_await endpoint_.authorize(viewerId, hostId, captureCursor);
    const bool changed = changedSince(generation);
    // The clock is read only now, so the grant is checked against the moment at which it would be
    // handed out.
    if (!changed && isValidAuthorizationResponse(answer, hostId, nowMs())) {
        authorizedViewerIds_.insert(viewerId);
        co_return answer;
    }
    // Reached also when the host changed or the answer reports failure, since neither proves that
    // no grant was issued.
    co_return co_await compensatingRevoke(std::move(viewerId), changed, answer);
}

// The host may have issued a grant that host mode will not hand out: it is withdrawn again, and
// when even that fails the host can no longer be trusted.
QCoro::Task<CaptureResponse> MacOSGameStreamHostController::compensatingRevoke(QString viewerId, bool changed,
                                                                               CaptureResponse answer) {
    const auto self = shared_from_this();
    const auto revoked = co_await endpoint_.revoke(viewerId, kAnswerLimit);
    if (!revoked) {
        co_return failClosedAfterNativeLoss(QStringLiteral("macOS GameStream compensating revoke failed: ") +
                                            kNoAnswer);
    }
    if (!revoked->success) {
        co_return failClosedAfterNativeLoss(QStringLiteral("Native macOS GameStream compensating revoke failed"));
    }
    // The revoke names the viewer and not one grant, so an id kept from an earlier authorization
    // has to go as well.
    authorizedViewerIds_.remove(viewerId);
    if (changed)
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during authorization"));
    co_return CaptureResponse::failure(
        answer.error.value_or(QStringLiteral("Invalid macOS GameStream authorization response")));
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::revoke(QString viewerId) {
    const auto self = shared_from_this();
    if (!isValidHostIdentity(viewerId)) {
        co_return CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream viewer identity"));
    }
    // Without a live host there is no native side to ask, so revoking succeeds, for an unknown
    // viewer too.
    if (!live_) {
        authorizedViewerIds_.remove(viewerId);
        co_return CaptureResponse::succeeded();
    }
    const auto generation = generation_;
    const auto answer = co_await endpoint_.revoke(viewerId, kAnswerLimit);
    // The host that knew the viewer is gone.
    if (changedSince(generation)) co_return CaptureResponse::succeeded();
    // After a revoke that was not confirmed the viewer may still be let in, so the host as a whole
    // is given up.
    if (!answer) co_return failClosedAfterNativeLoss(QStringLiteral("macOS GameStream revoke failed: ") + kNoAnswer);
    if (!answer->success) {
        co_return failClosedAfterNativeLoss(
            answer->error.value_or(QStringLiteral("Native macOS GameStream revoke failed")));
    }
    // Removed only after the native side confirmed, so a session snapshot that is checked during
    // the wait still finds the viewer in the set.
    authorizedViewerIds_.remove(viewerId);
    co_return *answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::control(QString viewerId, QString path,
                                                                    ControlQuery query) {
    const auto self = shared_from_this();
    const bool knownPath = std::ranges::find(kControlPaths, path) != kControlPaths.end();
    // Everything is checked before the native call, so a bad request costs no round trip and
    // leaves the host as it is.
    if (!live_ || !isValidHostIdentity(viewerId) || !knownPath || !isValidControlQuery(query)) {
        co_return CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream control request"));
    }
    const auto generation = generation_;
    const auto answer = co_await endpoint_.control(viewerId, path, query);
    if (changedSince(generation)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during control"));
    }
    // A refused request fails alone: the host itself is not in doubt.
    if (!isValidControlResponse(answer)) {
        co_return CaptureResponse::failure(
            answer.error.value_or(QStringLiteral("Invalid macOS GameStream control response")));
    }
    co_return answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::setDisplay(QString viewerId, std::int64_t displayId,
                                                                       std::optional<QString> launchToken) {
    const auto self = shared_from_this();
    if (!live_ || !isValidHostIdentity(viewerId)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host is not ready to switch display"));
    }
    // The identifier has to fit 32 unsigned bits: 0 and 4294967295 pass, -1 and 4294967296 are
    // refused.
    if (displayId < 0 || displayId > std::numeric_limits<std::uint32_t>::max()) {
        co_return CaptureResponse::failure(QStringLiteral("Invalid macOS display identifier"));
    }
    const auto generation = generation_;
    const auto answer = co_await endpoint_.setDisplay(viewerId, displayId, launchToken);
    if (changedSince(generation)) {
        co_return CaptureResponse::failure(QStringLiteral("macOS GameStream host changed during display switch"));
    }
    // Handed on as it came: a refused switch is reported to the caller and the host stays live.
    co_return answer;
}

}  // namespace lumaris::app
