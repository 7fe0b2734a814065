/*
 * Answers an offer in a fixed sequence: apply the remote description, create the answer, apply it
 * locally, then send it. Each peer operation has its own time limit and is followed by a check
 * that the caller still wants this transport.
 */
#include "session/deadline.hpp"
#include "session/remote_session_notifier.hpp"

// The answer to a side transport's offer (the isolated file transport or the clipboard
// companion): the same exchange as the main connection's, under the side's connection id.
namespace lumaris::app {
namespace {

// Call only for a failed step: an empty result means the time limit passed, and a present one must
// hold an error.
template <typename Result>
QString failureOf(const std::optional<Result>& result, const char* timedOut) {
    return result ? QString::fromStdString(result->error().message()) : QString::fromLatin1(timedOut);
}

}  // namespace

// True means the answer was sent, false that the transport was superseded, and an error that a
// step failed. Arguments are taken by value so they survive the suspensions.
QCoro::Task<std::expected<bool, QString>> RemoteSessionNotifier::answerSideOffer(PeerHandle peer, QString sdp,
                                                                                 QString senderId, QString sessionId,
                                                                                 QString connectionId,
                                                                                 std::function<bool()> current,
                                                                                 std::function<void()> offerApplied) {
    const webrtc::SessionDescription offer{webrtc::SdpType::Offer, sdp.toStdString()};
    const auto applied = co_await awaitWithin(clock_, peer->setRemoteDescription(offer), kDescriptionLimit);
    // Tested before the result, so a late failure of a superseded transport yields false instead
    // of an error.
    if (!current()) co_return false;
    if (!applied || !*applied)
        co_return std::unexpected(failureOf(applied, "Setting the remote description timed out"));
    offerApplied();
    // Checked again because the callback just run may itself have changed what is current.
    if (!current()) co_return false;
    const auto answer = co_await awaitWithin(clock_, peer->createAnswer(), kDescriptionLimit);
    if (!current()) co_return false;
    if (!answer || !*answer) co_return std::unexpected(failureOf(answer, "Creating the answer timed out"));
    const auto local = co_await awaitWithin(clock_, peer->setLocalDescription(**answer), kDescriptionLimit);
    if (!current()) co_return false;
    if (!local || !*local) co_return std::unexpected(failureOf(local, "Setting the local description timed out"));
    const auto sent =
        services_.signaling.sendSdpAnswer(senderId, QString::fromStdString((*answer)->sdp), sessionId, connectionId);
    if (!sent) co_return std::unexpected(sent.error().message);
    co_return true;
}

}  // namespace lumaris::app
