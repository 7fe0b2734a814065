#pragma once

// The codecs the receive side can depayload and decode, found in the GStreamer registry
// once per process. Internal.

#include "media_kind.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::webrtc {

struct ReceiveCodec {
    MediaKind kind;
    std::string encodingName;  // as in the RTP caps and the SDP ("H264", "OPUS")
    std::string mimeType;
    int clockRate;
    std::optional<int> channels;
    std::string depayloader;
    std::string parser;  // empty when the decoder takes the depayloader's output directly
    std::string decoder;
};

const std::vector<ReceiveCodec>& installedReceiveCodecs();
// Case-insensitive on the encoding name; nothing when it cannot be received here.
const ReceiveCodec* findReceiveCodec(std::string_view encodingName);

// How a decoder element is reported in statistics ("FFmpeg", "OpenH264", ...).
std::string decoderImplementationName(std::string_view decoderFactory);

}  // namespace lumaris::webrtc
