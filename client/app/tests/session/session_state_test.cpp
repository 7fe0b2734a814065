/*
 * Exercises value-like helpers of the viewer session, mostly by comparing exact results. They
 * cover copying the state with changes, buffering candidates up to a limit, building the quality
 * request, describing memory growth and spotting side-transport errors by their text. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "session/pending_ice_candidates.hpp"
#include "session/resident_memory.hpp"
#include "session/session_state.hpp"
#include "session/signaling_error_correlation.hpp"
#include "session/webrtc_quality_message.hpp"

// The viewer session's small records: its state, the candidate buffer, the quality message, the
// memory line and the side-transport errors.
namespace lumaris::app {
namespace {

TEST(SessionState, ACopyClearsTheErrorUnlessItNamesOneAndKeepsTheRest) {
    SessionState state;
    state = state.copyWith({.status = SessionStatus::Error,
                            .errorMessage = QStringLiteral("Connection lost"),
                            .cursorEmbeddedInVideo = true,
                            .remoteInputAvailable = false,
                            .remoteInputUnavailableReason = QStringLiteral("locked")});
    // Naming just the status drops the old error message, so a reconnecting session does not keep
    // showing it. The other fields carry over unchanged.
    const SessionState reconnecting = state.copyWith({.status = SessionStatus::Reconnecting});
    EXPECT_EQ(reconnecting.status, SessionStatus::Reconnecting);
    EXPECT_FALSE(reconnecting.errorMessage);
    EXPECT_TRUE(reconnecting.cursorEmbeddedInVideo);
    EXPECT_FALSE(reconnecting.remoteInputAvailable);
    EXPECT_EQ(reconnecting.remoteInputUnavailableReason, QStringLiteral("locked"));

    // The clear flag wins over a reason given in the same call. It is needed because an unset
    // reason means that the old one is kept.
    const SessionState cleared = state.copyWith(
        {.remoteInputUnavailableReason = QStringLiteral("ignored"), .clearRemoteInputUnavailableReason = true});
    EXPECT_EQ(cleared.status, SessionStatus::Error);
    EXPECT_FALSE(cleared.remoteInputUnavailableReason);
    EXPECT_EQ(statusName(SessionStatus::Reconnecting), QStringLiteral("reconnecting"));
}

TEST(PendingIceCandidates, TheNewestDisplacesTheOldestWhenFull) {
    PendingIceCandidates buffer;
    // The loop runs to the limit inclusive and so adds one candidate too many: 257 numbered 0 to
    // 256. Number 0 is displaced and number 1 becomes the oldest.
    for (int index = 0; index <= PendingIceCandidates::kLimit; ++index) {
        buffer.add({.candidate = QStringLiteral("candidate:%1").arg(index), .sdpMid = QStringLiteral("0")});
    }
    ASSERT_EQ(buffer.size(), PendingIceCandidates::kLimit);
    EXPECT_EQ(buffer.candidates().front().candidate, QStringLiteral("candidate:1"));
    // Taking hands over the candidates oldest first and leaves the buffer empty, so they cannot be
    // applied twice.
    const QList<RemoteIceCandidate> taken = buffer.take();
    EXPECT_EQ(taken.back().candidate, QStringLiteral("candidate:256"));
    EXPECT_EQ(buffer.size(), 0);
}

TEST(WebRtcQualityMessage, CarriesItsKeysInOrderWithNullForNativeWidth) {
    const QString id = webRtcQualityRequestId(1715500800123456, 7);
    EXPECT_EQ(id, QStringLiteral("quality-1715500800123456-7"));
    // An unset width is written as null instead of being left out, while a height of 0 stays a
    // number. The text is compared as a whole, so the key order counts too.
    EXPECT_EQ(buildWebRtcQualityMessage(id, {.height = 0, .bitrate = 15000, .fps = 60}),
              QStringLiteral(R"({"type":"quality","request_id":"quality-1715500800123456-7","width":null,)"
                             R"("height":0,"bitrate":15000,"fps":60})"));
    EXPECT_EQ(buildWebRtcQualityMessage(id, {.width = 1280, .height = 720, .bitrate = 2000, .fps = 30}),
              QStringLiteral(R"({"type":"quality","request_id":"quality-1715500800123456-7","width":1280,)"
                             R"("height":720,"bitrate":2000,"fps":30})"));
}

TEST(MemoryDiagnostics, WarnsFromAGrowthOfFiveMegabytesPerSecond) {
    // The rate is the growth divided by 3: 115 - 100 = 15 gives 5 and a warning. A growth of 14
    // stays below 5, so there is no warning and the line leaves out the rate. A fall from 130 to
    // 100 gives -10, which is shown.
    const MemoryDiagnostic fast = describeMemoryGrowth(100, 115, 2, QStringLiteral("connected"));
    EXPECT_TRUE(fast.warning);
    EXPECT_EQ(fast.line, QStringLiteral("MEM: rss=115MB (+5MB/s), pcCreated=2, status=connected"));
    const MemoryDiagnostic slow = describeMemoryGrowth(100, 114, 2, QStringLiteral("connected"));
    EXPECT_FALSE(slow.warning);
    EXPECT_EQ(slow.line, QStringLiteral("MEM: rss=114MB, pcCreated=2, status=connected"));
    EXPECT_EQ(describeMemoryGrowth(130, 100, 1, QStringLiteral("error")).line,
              QStringLiteral("MEM: rss=100MB (-10MB/s), pcCreated=1, status=error"));
}

// The transport is recognised by a name inside the error text, whatever its case. Other errors,
// and no error at all, give no transport.
TEST(SideTransportErrors, AreRecognisedInAnyCase) {
    EXPECT_EQ(sideTransportForSignalingError(QStringLiteral("startFILEtransport refused")), QStringLiteral("file"));
    EXPECT_EQ(sideTransportForSignalingError(QStringLiteral("StartDataTransport failed")), QStringLiteral("data"));
    EXPECT_FALSE(sideTransportForSignalingError(QStringLiteral("Host offline")));
    EXPECT_FALSE(sideTransportForSignalingError(std::nullopt));
}

}  // namespace
}  // namespace lumaris::app
