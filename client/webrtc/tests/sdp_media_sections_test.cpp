/*
 * Parses an SDP offer and lists its media sections with their mid, kind and track names, then
 * looks up the section an ICE candidate belongs to. The lookup works on the plain list, so its
 * cases build sections by hand without parsing.
 */
#include "sdp_media_sections.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

// The tracks are named in two ways: the video section has an a=msid line, while the audio section
// carries msid as an attribute of its ssrc. The application section names no track, so its stream
// id must come out empty.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:video0\r\n"
    "a=msid:screen-stream screen-track\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:audio1\r\n"
    "a=ssrc:12345 cname:host\r\n"
    "a=ssrc:12345 msid:sound-stream sound-track\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:application2\r\n";

TEST(SdpMediaSections, ReadsMidsKindsAndTrackNames) {
    auto message = parseSdp(kOffer);
    ASSERT_TRUE(message);
    const auto sections = mediaSections(message->get());
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].media, "video");
    EXPECT_EQ(sections[0].mid, "video0");
    EXPECT_EQ(sections[0].streamId, "screen-stream");
    EXPECT_EQ(sections[0].trackId, "screen-track");
    EXPECT_EQ(sections[1].streamId, "sound-stream");
    EXPECT_EQ(sections[1].trackId, "sound-track");
    EXPECT_EQ(sections[2].media, "application");
    EXPECT_EQ(sections[2].mid, "application2");
    EXPECT_EQ(sections[2].streamId, "");
}

TEST(SdpMediaSections, RefusesTextThatIsNotSdp) {
    // The last text has valid session lines but no media section, and is refused as well.
    for (const char* text : {"", "hello", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}) {
        EXPECT_FALSE(parseSdp(text)) << text;
    }
}

TEST(SdpMediaSections, FindTheSectionACandidateNames) {
    const std::vector<SdpMediaSection> sections{{"video", "video0", {}, {}}, {"application", "application1", {}, {}}};
    struct Case {
        std::optional<std::string> mid;
        std::optional<int> index;
        std::optional<unsigned> expected;
    };
    // An empty mid counts as absent and the index decides. A mid that matches no section yields
    // nothing, even though index 0 would exist. With two sections, indexes 2 and -1 are out of
    // range.
    const Case cases[] = {
        {"application1", std::nullopt, 1u},
        {"application1", 0, 1u},  // the mid wins over the index
        {"", 1, 1u},
        {std::nullopt, 0, 0u},
        {"missing", 0, std::nullopt},
        {std::nullopt, 2, std::nullopt},
        {std::nullopt, -1, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // -100 prints for an absent index, which keeps that case apart from the real -1.
        EXPECT_EQ(sectionIndex(sections, c.mid, c.index), c.expected)
            << c.mid.value_or("(none)") << " " << c.index.value_or(-100);
    }
    EXPECT_EQ(sectionIndex({}, std::nullopt, 0), std::nullopt);
}

}  // namespace
}  // namespace lumaris::webrtc
