/*
 * Takes decoding elements from a PreparedVideoDecoders for the receive codecs installed on the
 * machine and checks that a video codec yields the elements decodingFactories names, in that order
 * and one time, while other kinds yield none.
 */
#include "prepared_video_decoders.hpp"

#include "event_wait.hpp"
#include "gst_runtime.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

std::string factoryOf(GstElement* element) {
    return GST_OBJECT_NAME(gst_element_get_factory(element));
}

TEST(PreparedVideoDecodersTest, EveryReceivableVideoCodecFindsItsDecodingElementsMadeOnce) {
    ensureGstreamer();
    PreparedVideoDecoders prepared;
    int videoCodecs = 0;
    for (const ReceiveCodec& codec : installedReceiveCodecs()) {
        if (codec.kind != MediaKind::Video) {
            EXPECT_TRUE(prepared.take(codec).empty()) << codec.encodingName << ": only video is prepared";
            continue;
        }
        ++videoCodecs;
        std::vector<gst::Ref<GstElement>> elements;
        // The elements may not be ready right after construction, so take is polled. The
        // assignment inside the predicate keeps the successful result, because a second take comes
        // back empty.
        ASSERT_TRUE(testing::waitUntil([&] { return !(elements = prepared.take(codec)).empty(); }))
            << codec.encodingName;
        const std::vector<const char*> factories = decodingFactories(codec);
        ASSERT_EQ(elements.size(), factories.size()) << codec.encodingName;
        for (std::size_t index = 0; index < factories.size(); ++index) {
            EXPECT_EQ(factoryOf(elements[index].get()), factories[index]);
        }
        EXPECT_TRUE(prepared.take(codec).empty()) << codec.encodingName << ": a stream takes them for itself";
    }
    // With no video codec installed the loop would compare nothing and still pass.
    EXPECT_GT(videoCodecs, 0);
}

}  // namespace
}  // namespace lumaris::webrtc
