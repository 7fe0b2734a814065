/*
 * Checks the limits a remote session description must meet before it is handed on: total length,
 * NUL characters, number and length of lines, required sections and number of media sections. Two
 * builders make offers that sit exactly on a limit or just past it, and a table pairs each text
 * with the expected error or none.
 */
#include <gtest/gtest.h>

#include "session/remote_sdp_validation.hpp"

namespace lumaris::app {
namespace {

// An offer with a version line and one media section, padded with a long attribute line to
// `length` characters.
QString offerOfLength(qsizetype length) {
    const QString head = QStringLiteral("v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n");
    QString offer = head;
    while (offer.size() < length) {
        // The extra character is for the newline, so a full line holds exactly the longest
        // permitted content and the padding never breaks the line limit itself.
        const qsizetype line = std::min<qsizetype>(length - offer.size(), kMaximumRemoteSdpLineLength + 1);
        offer += QStringLiteral("a=").leftJustified(line - 1, u'x') + u'\n';
    }
    // Justifying does not shorten "a=", so when one or two characters are missing the last line
    // still adds three. The cut brings the offer back to the exact length.
    return offer.left(length);
}

// The length leaves out the line ending, so 16384 characters followed by a carriage return must
// still pass while 16385 without one must not.
QString offerWithLine(qsizetype lineLength, bool carriageReturn) {
    return QStringLiteral("v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n") +
           QStringLiteral("a=").leftJustified(lineLength, u'x') +
           (carriageReturn ? QStringLiteral("\r\n") : QStringLiteral("\n"));
}

struct SdpCase {
    const char* name;
    QString sdp;
    // Empty when the text must be accepted.
    std::optional<QString> failure;
};

class RemoteSdpLimits : public ::testing::TestWithParam<SdpCase> {};

TEST_P(RemoteSdpLimits, AreKept) {
    const auto valid = validateRemoteSdpForNative(GetParam().sdp);
    if (GetParam().failure) {
        // Must stop the test on failure, because the error may be read only when validation
        // failed.
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), *GetParam().failure);
    } else {
        EXPECT_TRUE(valid) << valid.error().toStdString();
    }
}

// The NUL case passes its length of 18 explicitly, as the text would otherwise end at the NUL. The
// line case has 2 + 4095 = 4097 lines. The case names become part of the test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteSdpLimits,
    ::testing::Values(
        SdpCase{"Empty", QString(), QStringLiteral("Remote SDP size is outside the safe limit")},
        SdpCase{"OneCharacterTooLong", offerOfLength(262145),
                QStringLiteral("Remote SDP size is outside the safe limit")},
        SdpCase{"Nul", QString::fromUtf16(u"v=0\nm=video 9\na=\0\n", 18),
                QStringLiteral("Remote SDP contains a NUL byte")},
        SdpCase{"TooManyLines", QStringLiteral("v=0\nm=video 9\n") + QStringLiteral("a=x\n").repeated(4095),
                QStringLiteral("Remote SDP has too many lines")},
        SdpCase{"LongestLineWithCarriageReturn", offerWithLine(16384, true), std::nullopt},
        SdpCase{"LineTooLong", offerWithLine(16385, false), QStringLiteral("Remote SDP line is too long")},
        SdpCase{"NoMediaSection", QStringLiteral("v=0\ns=-\n"),
                QStringLiteral("Remote SDP is missing required sections")},
        SdpCase{"NoVersion", QStringLiteral("v=1\nm=video 9\n"),
                QStringLiteral("Remote SDP is missing required sections")},
        SdpCase{"ThirtyTwoMediaSections", QStringLiteral("v=0\n") + QStringLiteral("m=video 9\n").repeated(32),
                std::nullopt},
        SdpCase{"ThirtyThreeMediaSections", QStringLiteral("v=0\n") + QStringLiteral("m=video 9\n").repeated(33),
                QStringLiteral("Remote SDP has too many media sections")}),
    [](const ::testing::TestParamInfo<SdpCase>& info) { return std::string(info.param.name); });

TEST(RemoteSdpLimits, TheOfferOfExactlyTheLimitIsAccepted) {
    const QString offer = offerOfLength(kMaximumRemoteSdpLength);
    // Guards the builder: a shorter offer would pass validation without testing the limit.
    ASSERT_EQ(offer.size(), kMaximumRemoteSdpLength);
    EXPECT_TRUE(validateRemoteSdpForNative(offer));
    EXPECT_EQ(countRemoteSdpMediaSections(offer), 1);
}

}  // namespace
}  // namespace lumaris::app
