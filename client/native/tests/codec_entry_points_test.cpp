/*
 * Calls the C codec functions where no encoder or decoder can be created, and tells two kinds of
 * failure apart by the log. Arguments outside the accepted ranges are refused without a log line,
 * while acceptable ones get further and leave an error that gives the reason. Both tests run
 * tables of calls and open a new log capture for each entry, so a line can be tied to the call
 * that wrote it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lumaris_native_codec.h"
#include "support/log_capture.hpp"

namespace lumaris::native {
namespace {

struct CreateCase {
    const char* name;
    // Wrapping each call in a lambda lets creation functions with different parameter lists share
    // one table.
    std::function<int32_t()> create;
    const char* line;  // null: refused without a log line
};

TEST(CodecEntryPoints, NothingCanBeCreatedAndValidRequestsSayWhy) {
    // The "at the limits" entry shows that the bounds are inclusive: width 16384, 1000 frames a
    // second and bitrate 1000000 reach the hardware error, while 16385 and 1000001 are refused
    // silently. The codec flags 0x1, 0x100 and 0x200 are recognised, and 0x2 is not.
    const CreateCase cases[] = {
        {"encoder", [] { return lumaris_create_encoder(1920, 1080, 60, 8000); },
         "Failed to create encoder: Hardware encoder not available\n"},
        {"encoder at the limits", [] { return lumaris_create_encoder(16384, 1, 1000, 1000000); },
         "Failed to create encoder: Hardware encoder not available\n"},
        {"encoder too wide", [] { return lumaris_create_encoder(16385, 1080, 60, 8000); }, nullptr},
        {"encoder without fps", [] { return lumaris_create_encoder(1920, 1080, 0, 8000); }, nullptr},
        {"encoder bitrate", [] { return lumaris_create_encoder(1920, 1080, 60, 1000001); }, nullptr},
        {"decoder", [] { return lumaris_create_decoder(1920, 1080); },
         "Failed to create decoder: Unsupported codec: H264\n"},
        {"decoder without height", [] { return lumaris_create_decoder(1920, 0); }, nullptr},
        {"H264 decoder", [] { return lumaris_create_decoder_for_codec(640, 480, 0x1); },
         "Failed to create H264 decoder: Unsupported codec: H264\n"},
        {"H265 decoder", [] { return lumaris_create_decoder_for_codec(640, 480, 0x100); },
         "Failed to create H265 decoder: Unsupported codec: H265\n"},
        {"AV1 decoder", [] { return lumaris_create_decoder_for_codec(640, 480, 0x200); },
         "Failed to create AV1 decoder: Unsupported codec: AV1\n"},
        {"unknown codec flag", [] { return lumaris_create_decoder_for_codec(640, 480, 0x2); }, nullptr},
        {"decoder for codec too tall", [] { return lumaris_create_decoder_for_codec(640, 16385, 0x1); }, nullptr},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        EXPECT_EQ(c.create(), -1) << c.name;
        if (c.line == nullptr) {
            EXPECT_EQ(log.text(), "") << c.name;
        } else {
            EXPECT_TRUE(log.contains(std::string("ERROR lumaris_native::ffi: ") + c.line)) << c.name << "\n"
                                                                                           << log.text();
        }
    }
    EXPECT_EQ(lumaris_get_available_encoders(), 0);
    EXPECT_EQ(lumaris_get_available_decoders(), 0);
}

using CodecCall = uint8_t* (*)(const uint8_t*, uint32_t, int32_t*);

struct CodeCase {
    const char* name;
    CodecCall call;
    // The greatest input size the call accepts, in bytes.
    uint32_t largest;
    const char* line;
};

TEST(CodecEntryPoints, EncodingAndDecodingFailWithoutACodec) {
    const CodeCase cases[] = {
        {"encode", lumaris_encode_frame, 512u << 20, "Failed to encode frame: Codec not initialized\n"},
        {"decode", lumaris_decode_frame, 32u << 20, "Failed to decode frame: Codec not initialized\n"},
    };
    // Puts the codec slots in a known empty state whatever ran before, which also requires
    // destroying to be harmless when nothing was created.
    lumaris_destroy_encoder();
    lumaris_destroy_decoder();
    const std::vector<uint8_t> data(16, 0x42);
    for (const auto& c : cases) {
        testing::LogCapture log;
        // The length pointer is optional as far as failing goes: a null one must not be written
        // through.
        EXPECT_EQ(c.call(data.data(), 16, nullptr), nullptr) << c.name;
        // Starting from 5 proves that the -1 was written by the call.
        int32_t length = 5;
        EXPECT_EQ(c.call(nullptr, 16, &length), nullptr) << c.name;
        EXPECT_EQ(length, -1) << c.name;
        length = 5;
        EXPECT_EQ(c.call(data.data(), 0, &length), nullptr) << c.name;
        EXPECT_EQ(length, -1) << c.name;
        // The vector holds just 16 bytes, so the size has to be refused before the data is read.
        // For decoding, the size passed is 32 * 1048576 + 1 = 33554433.
        EXPECT_EQ(c.call(data.data(), c.largest + 1, &length), nullptr) << c.name;
        // The capture has been open since the top of the loop, so this covers the four refused
        // calls together. It must stay ahead of the valid call, which does log.
        EXPECT_EQ(log.text(), "") << c.name << ": arguments are refused silently";

        length = 5;
        EXPECT_EQ(c.call(data.data(), 16, &length), nullptr) << c.name;
        EXPECT_EQ(length, -1) << c.name;
        EXPECT_TRUE(log.contains(std::string("ERROR lumaris_native::ffi: ") + c.line)) << c.name << "\n" << log.text();
    }
}

}  // namespace
}  // namespace lumaris::native
