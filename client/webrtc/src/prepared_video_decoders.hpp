#pragma once

// The decoding elements of received video, made when the connection is, on a thread of their
// own: the first use of a decoder loads its plug-in, which would otherwise hold up the first
// picture at the first packet. Internal.

#include "gst_ref.hpp"
#include "receive_codecs.hpp"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaris::webrtc {

// The elements that decode a stream of `codec`, in the order they are linked: depayloader,
// parser (when it has one), decoder and what turns the decoder's output into raw media.
std::vector<const char*> decodingFactories(const ReceiveCodec& codec);

class PreparedVideoDecoders {
public:
    // Starts making one set of decoding elements for each video codec that can be received.
    PreparedVideoDecoders();
    // Waits for the element being made, if any; the rest are not made.
    ~PreparedVideoDecoders();
    PreparedVideoDecoders(const PreparedVideoDecoders&) = delete;
    PreparedVideoDecoders& operator=(const PreparedVideoDecoders&) = delete;

    // The elements made for `codec`, once; empty when they are not ready (yet).
    std::vector<gst::Ref<GstElement>> take(const ReceiveCodec& codec);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<gst::Ref<GstElement>>> made_;
    std::jthread thread_;
};

}  // namespace lumaris::webrtc
