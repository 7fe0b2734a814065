/*
 * Handles the host's replies to quality and display requests and the failures of reliable
 * messages. Each reply is tied by its sequence number to a request still pending in the control
 * channel, and is ignored when that request is gone or of another type. Acknowledging wakes the
 * coroutine that waits on the request, so what that coroutine needs is stored beforehand. After an
 * acknowledgement, listeners are called only if this object still exists.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_quality_control.hpp"

namespace lumaris::app {

// Returns true only for a reply that was matched and acknowledged. An unknown type, an ignored
// reply and a malformed one all give false, the last with a warning. The plaintext must not be
// empty, since its first byte selects the handler.
bool GameStreamQualityControl::handleReply(const QByteArray& plaintext) {
    std::expected<bool, GameStreamError> handled = false;
    switch (static_cast<std::uint8_t>(plaintext.front())) {
        case kQualityCommitReplyType:
            handled = handleQualityCommit(plaintext);
            break;
        case kDisplayModesReplyType:
            handled = handleDisplayModesResponse(plaintext);
            break;
        case kDisplayChangeReplyType:
            handled = handleDisplayChangeResponse(plaintext);
            break;
        default:
            return false;
    }
    if (handled) return *handled;
    qCWarning(gameStreamSessionLog).noquote()
        << QStringLiteral("Error processing control packet: ") + handled.error().message;
    return false;
}

void GameStreamQualityControl::onReliableFailure(std::uint8_t messageType) {
    const bool quality = messageType == kQualityRequestV1Type || messageType == kQualityRequestType;
    // A failed quality request is reported to the bitrate control only while no bitrate decision
    // is in flight.
    if (messageType == 2 || (quality && !bitrate_.decisionInFlight())) bitrate_.reportReliableControlFailure();
}

std::expected<bool, GameStreamError> GameStreamQualityControl::handleQualityCommit(const QByteArray& plaintext) {
    const auto parsed = GsQualityCommit::fromPacket(plaintext);
    if (!parsed) return std::unexpected(parsed.error());
    const GsQualityCommit& commit = *parsed;
    const QByteArray* request = control_.pendingPacket(commit.sequence);
    // The size test comes first because byte 5 of the request is read next. That byte must equal
    // the negotiated protocol, so a request sent in another format cannot be matched.
    if (request == nullptr || request->size() < 6 || static_cast<std::uint8_t>(request->at(0)) != kQualityRequestType ||
        request->at(5) != setup_.protocol) {
        qCDebug(gameStreamSessionLog).noquote()
            << QStringLiteral("Ignored quality commit without a matching pending protocol request (sequence=%1)")
                   .arg(commit.sequence);
        return false;
    }
    // From protocol 3 on a commit must carry a bitrate, and below it must not. A protocol 2 commit
    // with a bitrate therefore fails its request instead of being half applied.
    if (commit.bitrateKbps.has_value() != (setup_.protocol >= 3)) {
        control_.fail(commit.sequence);
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Rejected quality commit shape for negotiated v%1 (sequence=%2)")
                   .arg(setup_.protocol)
                   .arg(commit.sequence);
        return false;
    }
    // A sequence refused here fails its request, so the commit changes neither the height nor the
    // stored commits.
    if (!commitSequence_.accept(commit.sequence)) {
        control_.fail(commit.sequence);
        return false;
    }
    // Stored before the acknowledgement below, because dispatchQualityIntent looks the commit up
    // by sequence when its wait ends and would otherwise find none.
    commits_[commit.sequence] = commit;
    // A commit older than the newest request with dimensions must not move the height. If that
    // request is 12, a commit for 10 leaves the height alone and keeps 12 outstanding, while a
    // commit for 12 applies its height and clears the marker.
    if (!latestDimensionSequence_ || !isNewerGameStreamSequence(*latestDimensionSequence_, commit.sequence)) {
        if (resolution_) resolution_->commitHeight(commit.height, now());
        latestDimensionSequence_.reset();
    }
    // Committed dimensions stand in only until the decoder has reported real ones.
    if (!decodedDimensionsReported_ && setup_.reportState) {
        setup_.reportState({.width = commit.width, .height = commit.height});
    }
    QString rates;
    if (commit.bitrateKbps) rates = QStringLiteral("%1kbps@%2fps ").arg(*commit.bitrateKbps).arg(*commit.fps);
    qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Host committed GameStream quality %1x%2 %3(sequence=%4)")
                                                  .arg(commit.width)
                                                  .arg(commit.height)
                                                  .arg(rates)
                                                  .arg(commit.sequence);
    // Comes last, since the woken coroutine may do anything, and no member is used after it.
    return control_.acknowledge(commit.sequence);
}

std::expected<bool, GameStreamError> GameStreamQualityControl::handleDisplayModesResponse(const QByteArray& plaintext) {
    if (plaintext.size() < 10) {
        return std::unexpected(GameStreamError::format(QStringLiteral("Display mode response is truncated")));
    }
    // The pending request is looked up before the mode list is parsed, so an unsolicited reply is
    // dropped without an error.
    const QByteArray* request = control_.pendingPacket(*controlSequenceOf(plaintext));
    if (request == nullptr || static_cast<std::uint8_t>(request->at(0)) != kDisplayModesRequestType) return false;
    const auto reply = parseGameStreamDisplayModes(plaintext);
    if (!reply) return std::unexpected(reply.error());
    // Acknowledging can run code that destroys this object. The weak pointer is a local copy, so
    // it can still be tested afterwards, before a listener member is read.
    const std::weak_ptr<int> lifetime = lifetime_;
    if (!control_.acknowledge(reply->sequence)) return false;
    // The reply was handled even though nobody is left to tell, hence true.
    if (lifetime.expired()) return true;
    if (displayModesListener_) displayModesListener_(reply->modes, reply->current);
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Received %1 host display modes over GameStream control").arg(reply->modes.size());
    return true;
}

std::expected<bool, GameStreamError> GameStreamQualityControl::handleDisplayChangeResponse(
    const QByteArray& plaintext) {
    // Unlike the mode list, this reply is parsed first, because its sequence is taken from the
    // parsed result.
    const auto reply = parseGameStreamDisplayChange(plaintext);
    if (!reply) return std::unexpected(reply.error());
    const QByteArray* request = control_.pendingPacket(reply->sequence);
    if (request == nullptr || static_cast<std::uint8_t>(request->at(0)) != kDisplayResolutionRequestType) return false;
    // The same guard as for display modes: the listener may be gone once the acknowledgement
    // returns.
    const std::weak_ptr<int> lifetime = lifetime_;
    if (!control_.acknowledge(reply->sequence)) return false;
    if (lifetime.expired()) return true;
    if (displayChangeListener_) displayChangeListener_(reply->accepted, reply->width, reply->height);
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Host display change result over GameStream: %1x%2 ok=%3")
               .arg(reply->width)
               .arg(reply->height)
               .arg(reply->accepted ? QStringLiteral("true") : QStringLiteral("false"));
    return true;
}

}  // namespace lumaris::app
