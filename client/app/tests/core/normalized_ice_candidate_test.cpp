/*
 * Checks the two steps that place a remote ICE candidate: parseIceMediaMids turns an SDP offer
 * into a list with one media id per section, and normalizeRemoteIceCandidate uses that list to
 * fill in whichever of index and media id the peer left out. A candidate that cannot be placed, is
 * blank or is too long gives std::nullopt.
 */
#include <gtest/gtest.h>

#include "core/normalized_ice_candidate.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

const QString kCandidate = QStringLiteral("candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host");

TEST(ParseIceMediaMids, ListsTheMediaIdOfEverySection) {
    const QString offer = QStringLiteral(
        "v=0\n"
        "a=mid:ignored-before-any-section\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
        "a=mid:0\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
        "a=mid: first \n"
        "a=mid:1\n"
        "a=mid:\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
        "a=sendrecv\n");
    // One entry per m= line, so positions match section indexes. The video section shows that a
    // later a=mid replaces an earlier one while an empty one does not: " first ", then "1", then
    // "" leaves "1". The last section has no id but keeps its place as std::nullopt.
    const IceMediaMids expected{QStringLiteral("0"), QStringLiteral("1"), std::nullopt};
    EXPECT_EQ(parseIceMediaMids(offer), expected);
    QString crlf = offer;
    EXPECT_EQ(parseIceMediaMids(crlf.replace(u'\n', QStringLiteral("\r\n"))), expected);
    // An a=mid line with no m= line before it belongs to no section, so the list stays empty.
    EXPECT_EQ(parseIceMediaMids(QStringLiteral("v=0\r\na=mid:0\r\n")), IceMediaMids{});
}

TEST(NormalizeRemoteIceCandidate, PlacesCandidatesAndRefusesUnsafeOnes) {
    const IceMediaMids mids{QStringLiteral("0"), QStringLiteral("1"), std::nullopt};
    struct Case {
        const char* name;
        QString candidate;
        std::optional<int> index;
        std::optional<QString> mid;
        // std::nullopt means that the candidate is refused.
        std::optional<NormalizedIceCandidate> expected;
    };
    // A media id that is not blank wins and is kept even if the list lacks it; the index is then
    // looked up only if it is missing or negative. Without a media id the index must lead to one:
    // 1 gives "1", while 2 (a section without an id) and 5 (past the three entries) are refused.
    // The length limit is inclusive: 4096 characters pass and 4097 do not.
    const Case cases[] = {
        {"index only", kCandidate, 1, std::nullopt, NormalizedIceCandidate{kCandidate, QStringLiteral("1"), 1}},
        {"media id only", kCandidate, std::nullopt, QStringLiteral("1"),
         NormalizedIceCandidate{kCandidate, QStringLiteral("1"), 1}},
        {"unknown media id", kCandidate, std::nullopt, QStringLiteral("x"),
         NormalizedIceCandidate{kCandidate, QStringLiteral("x"), std::nullopt}},
        {"both, not cross-checked", kCandidate, 0, QStringLiteral("1"),
         NormalizedIceCandidate{kCandidate, QStringLiteral("1"), 0}},
        {"negative index is looked up", kCandidate, -1, QStringLiteral("0"),
         NormalizedIceCandidate{kCandidate, QStringLiteral("0"), 0}},
        {"trimmed", QStringLiteral("  ") + kCandidate + QStringLiteral("\r\n"), std::nullopt, QStringLiteral(" 0 "),
         NormalizedIceCandidate{kCandidate, QStringLiteral("0"), 0}},
        {"blank media id falls back to the index", kCandidate, 0, QStringLiteral("  "),
         NormalizedIceCandidate{kCandidate, QStringLiteral("0"), 0}},
        {"index past the list", kCandidate, 5, std::nullopt, std::nullopt},
        {"index of a section without a media id", kCandidate, 2, std::nullopt, std::nullopt},
        {"neither", kCandidate, std::nullopt, std::nullopt, std::nullopt},
        {"negative index and no media id", kCandidate, -1, std::nullopt, std::nullopt},
        {"spaces only", QStringLiteral("   "), 0, QStringLiteral("0"), std::nullopt},
        {"exactly 4096 characters", QString(4096, u'c'), 0, QStringLiteral("0"),
         NormalizedIceCandidate{QString(4096, u'c'), QStringLiteral("0"), 0}},
        {"4097 characters", QString(4097, u'c'), 0, QStringLiteral("0"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeRemoteIceCandidate(c.candidate, mids, c.index, c.mid), c.expected);
    }
}

}  // namespace
}  // namespace lumaris::app
