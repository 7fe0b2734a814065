/*
 * Checks how the host takes a viewer's ICE candidates, from parsing one payload to holding early
 * ones back until the answer is known. A table of payloads covers the parser, which completes a
 * candidate's media id and line index from the answer's list of ids. The pending list is tested
 * alone for its limit, and then through HostRemoteCandidates, which queues payloads unchecked
 * before the answer and checks and applies them once it is there. A recording callback takes the
 * engine's place and can refuse one chosen line.
 */
#include <gtest/gtest.h>

#include <QJsonObject>

#include <string>

#include "host/host_remote_ice_candidate.hpp"

// A viewer's candidates as every host connection takes them: checked against the answer's media
// ids, and queued in a bounded list until the answer is there.
namespace lumaris::app {
namespace {

// The position in this list is the media line index: index 0 belongs to id "0" and index 1 to id
// "1".
const IceMediaMids kAnswerMids{QStringLiteral("0"), QStringLiteral("1")};
const QString kLine = QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");

// The name becomes part of the GoogleTest test name, so it has to be unique and made of letters
// and digits only.
struct CandidateCase {
    const char* name;
    QJsonObject payload;
    std::expected<NormalizedIceCandidate, HostIceCandidateError> expected;
};

class HostRemoteIceCandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(HostRemoteIceCandidateTest, ChecksAndPlacesTheCandidate) {
    EXPECT_EQ(parseHostRemoteIceCandidate(GetParam().payload, kAnswerMids), GetParam().expected);
}

// These convert to the expected type of a case, so a failing row names just its error.
const auto kMissing = std::unexpected(HostIceCandidateError::missingCandidate);
const auto kUnsafe = std::unexpected(HostIceCandidateError::unsafeMetadata);

// Either the media id or the index is enough, and the other is filled in; a negative index counts
// as not given. Spaces around the line are trimmed. An empty or non-text candidate is missing, but
// one of three spaces is unsafe, as is a line of 4,097 characters. An id given as the number 0 is
// not read as "0", and index 5 fails because the answer has only two media sections.
INSTANTIATE_TEST_SUITE_P(
    Payloads, HostRemoteIceCandidateTest,
    ::testing::Values(CandidateCase{"MidGivesIndex",
                                    {{"candidate", kLine}, {"sdp_mid", "1"}},
                                    NormalizedIceCandidate{kLine, QStringLiteral("1"), 1}},
                      CandidateCase{"IndexGivesMid",
                                    {{"candidate", " " + kLine + " "}, {"sdp_m_line_index", 0}},
                                    NormalizedIceCandidate{kLine, QStringLiteral("0"), 0}},
                      CandidateCase{"NegativeIndexIsNone",
                                    {{"candidate", kLine}, {"sdp_mid", "0"}, {"sdp_m_line_index", -1}},
                                    NormalizedIceCandidate{kLine, QStringLiteral("0"), 0}},
                      CandidateCase{"NoCandidate", {{"sdp_mid", "0"}}, kMissing},
                      CandidateCase{"EmptyCandidate", {{"candidate", ""}, {"sdp_mid", "0"}}, kMissing},
                      CandidateCase{"CandidateNotText", {{"candidate", 7}, {"sdp_mid", "0"}}, kMissing},
                      CandidateCase{"BlankCandidate", {{"candidate", "   "}, {"sdp_mid", "0"}}, kUnsafe},
                      CandidateCase{
                          "OversizedCandidate", {{"candidate", QString(4097, u'a')}, {"sdp_mid", "0"}}, kUnsafe},
                      CandidateCase{"NoMediaSection", {{"candidate", kLine}, {"sdp_m_line_index", 5}}, kUnsafe},
                      CandidateCase{"NeitherMidNorIndex", {{"candidate", kLine}}, kUnsafe},
                      CandidateCase{"MidNotText", {{"candidate", kLine}, {"sdp_mid", 0}}, kUnsafe},
                      CandidateCase{"FractionalIndex", {{"candidate", kLine}, {"sdp_m_line_index", 0.5}}, kUnsafe}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

// HostRemoteCandidates hands these same texts to its caller, as the tests further down expect.
TEST(HostRemoteIceCandidate, ErrorTexts) {
    EXPECT_EQ(hostIceCandidateErrorMessage(HostIceCandidateError::missingCandidate),
              QStringLiteral("Missing ICE candidate"));
    EXPECT_EQ(hostIceCandidateErrorMessage(HostIceCandidateError::unsafeMetadata),
              QStringLiteral("Unsafe ICE candidate metadata"));
}

TEST(HostPendingIceCandidates, TheCandidateBeyondTheLimitEvictsTheOldest) {
    HostPendingIceCandidates pending;
    // The loop includes kLimit, so it adds one more than fits. The payload with n = 0 is dropped,
    // and the list runs from 1 to kLimit.
    for (int i = 0; i <= HostPendingIceCandidates::kLimit; ++i) pending.add({{"n", i}});

    ASSERT_EQ(pending.payloads().size(), HostPendingIceCandidates::kLimit);
    EXPECT_EQ(pending.payloads().first().value(u"n").toInt(), 1);
    // Taking the payloads hands them over in order of arrival and leaves the list empty.
    const QList<QJsonObject> drained = pending.take();
    EXPECT_EQ(drained.last().value(u"n").toInt(), HostPendingIceCandidates::kLimit);
    EXPECT_TRUE(pending.payloads().isEmpty());
}

class HostRemoteCandidatesTest : public ::testing::Test {
protected:
    // Makes the callback that would pass a candidate to the engine. It fails for refusedLine and
    // notes the others in applied. It captures the fixture, so it must not be kept beyond the
    // test.
    HostRemoteCandidates::Apply recorder() {
        return [this](const NormalizedIceCandidate& candidate) -> std::expected<void, QString> {
            if (candidate.candidate == refusedLine) return std::unexpected(QStringLiteral("engine refused it"));
            applied << candidate;
            return {};
        };
    }

    // The order of the m= sections gives the indexes: video0 is 0 and data1 is 1. The ids differ
    // from the indexes, so mixing the two up would show.
    const QString kAnswer = QStringLiteral(
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data1\r\n");
    HostRemoteCandidates candidates;
    QList<NormalizedIceCandidate> applied;
    QString refusedLine = QStringLiteral("candidate:refused");
};

TEST_F(HostRemoteCandidatesTest, EarlyCandidatesWaitForTheAnswerAndAreCheckedAgainstIt) {
    // Before the answer there are no media ids to check against, so all three are accepted and
    // queued, even the one with index 7 and the one the engine will refuse.
    EXPECT_TRUE(candidates.receive({{"candidate", kLine}, {"sdp_m_line_index", 1}}, recorder()).has_value());
    EXPECT_TRUE(candidates.receive({{"candidate", kLine}, {"sdp_m_line_index", 7}}, recorder()).has_value());
    EXPECT_TRUE(candidates.receive({{"candidate", refusedLine}, {"sdp_mid", "video0"}}, recorder()).has_value());
    EXPECT_TRUE(applied.isEmpty());

    // Errors come back in queue order, and a bad candidate does not stop the others. Index 7 fails
    // the check and never reaches the callback, the refused line passes the check and fails there,
    // and index 1 is applied with the id data1.
    EXPECT_EQ(candidates.answerApplied(kAnswer, recorder()),
              (QStringList{QStringLiteral("Unsafe ICE candidate metadata"), QStringLiteral("engine refused it")}));
    EXPECT_EQ(applied, (QList<NormalizedIceCandidate>{NormalizedIceCandidate{kLine, QStringLiteral("data1"), 1}}));
    EXPECT_TRUE(candidates.pending().payloads().isEmpty());

    EXPECT_TRUE(candidates.receive({{"candidate", kLine}, {"sdp_mid", "video0"}}, recorder()).has_value());
    EXPECT_EQ(applied.last(), (NormalizedIceCandidate{kLine, QStringLiteral("video0"), 0}));
    // After the answer nothing is queued, so an error is returned straight from receive().
    EXPECT_EQ(candidates.receive({{"sdp_mid", "video0"}}, recorder()),
              std::unexpected(QStringLiteral("Missing ICE candidate")));
}

TEST_F(HostRemoteCandidatesTest, AFloodBeforeTheAnswerKeepsOnlyTheNewestCandidates) {
    // Sends one candidate more than the limit, with the port as a serial number, so port 0 is the
    // one that gets lost.
    for (int port = 0; port <= HostPendingIceCandidates::kLimit; ++port) {
        candidates.receive({{"candidate", QStringLiteral("candidate:1 1 udp 1 127.0.0.1 %1 typ host").arg(port)},
                            {"sdp_m_line_index", 0}},
                           recorder());
    }
    EXPECT_TRUE(candidates.answerApplied(kAnswer, recorder()).isEmpty());
    ASSERT_EQ(applied.size(), HostPendingIceCandidates::kLimit);
    // The space before the 1 matters: without it, ports such as 11 or 21 would match too.
    EXPECT_TRUE(applied.first().candidate.endsWith(u" 1 typ host"));
}

TEST_F(HostRemoteCandidatesTest, AResetConnectionQueuesAgainUntilItsOwnAnswer) {
    candidates.answerApplied(kAnswer, recorder());
    candidates.reset();
    // The id video0 was valid in the earlier answer. Had reset() kept those ids, the candidate
    // would be applied at once; an empty applied list shows that it waits for a new answer.
    candidates.receive({{"candidate", kLine}, {"sdp_mid", "video0"}}, recorder());
    EXPECT_FALSE(candidates.answered());
    EXPECT_TRUE(applied.isEmpty());
}

}  // namespace
}  // namespace lumaris::app
