/*
 * Matches a fixed table of codecs against the GStreamer registry and answers lookups from the
 * result. A codec is listed only if its depayloader, its parser (when it has one) and some decoder
 * for its parsed caps are installed. The scan runs on the first lookup and its result is kept for
 * the life of the process, so plugins registered later are not seen.
 */
#include "receive_codecs.hpp"

#include "gst_ref.hpp"
#include "gst_runtime.hpp"

#include <algorithm>
#include <array>

namespace lumaris::webrtc {
namespace {

struct Candidate {
    MediaKind kind;
    const char* encodingName;
    const char* mimeType;
    int clockRate;
    std::optional<int> channels;
    const char* depayloader;
    const char* parser;
    const char* decoderCaps;
};

// The order here is the order of the resulting list. Opus has an empty parser name, which
// installed() accepts as nothing to look for.
const std::array kCandidates = {
    Candidate{MediaKind::Video, "H264", "video/H264", 90000, std::nullopt, "rtph264depay", "h264parse",
              "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"},
    Candidate{MediaKind::Video, "H265", "video/H265", 90000, std::nullopt, "rtph265depay", "h265parse",
              "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au"},
    Candidate{MediaKind::Video, "AV1", "video/AV1", 90000, std::nullopt, "rtpav1depay", "av1parse",
              "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu"},
    Candidate{MediaKind::Audio, "OPUS", "audio/opus", 48000, 2, "rtpopusdepay", "", "audio/x-opus"},
};

bool installed(const char* factory) {
    if (factory[0] == '\0') return true;
    gst::Ref<GstElementFactory> found(gst_element_factory_find(factory));
    return found != nullptr;
}

// The highest-ranked decoder that accepts the parsed stream.
std::string bestDecoder(const char* capsText) {
    // The filter keeps decoders whose sink pad can intersect these caps; with FALSE they need not
    // accept every variant of them.
    gst::CapsRef caps(gst_caps_from_string(capsText));
    GList* decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_MARGINAL);
    GList* accepting = gst_element_factory_list_filter(decoders, caps.get(), GST_PAD_SINK, FALSE);
    // The compare function puts the highest rank first, so the head of the list is the choice.
    accepting = g_list_sort(accepting, gst_plugin_feature_rank_compare_func);
    std::string name;
    // Copied into a string before the lists, which hold the references to the factories, are
    // freed. With no match the name stays empty and scanRegistry() skips the codec.
    if (accepting != nullptr) name = GST_OBJECT_NAME(accepting->data);
    gst_plugin_feature_list_free(accepting);
    gst_plugin_feature_list_free(decoders);
    return name;
}

std::vector<ReceiveCodec> scanRegistry() {
    ensureGstreamer();
    std::vector<ReceiveCodec> codecs;
    for (const Candidate& candidate : kCandidates) {
        if (!installed(candidate.depayloader) || !installed(candidate.parser)) continue;
        std::string decoder = bestDecoder(candidate.decoderCaps);
        if (decoder.empty()) continue;
        codecs.push_back(ReceiveCodec{candidate.kind, candidate.encodingName, candidate.mimeType, candidate.clockRate,
                                      candidate.channels, candidate.depayloader, candidate.parser, std::move(decoder)});
    }
    return codecs;
}

// Sequences of different length compare unequal; "h264" matches "H264". The folding is ASCII only,
// so the locale has no influence.
bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

}  // namespace

const std::vector<ReceiveCodec>& installedReceiveCodecs() {
    static const std::vector<ReceiveCodec> codecs = scanRegistry();
    return codecs;
}

const ReceiveCodec* findReceiveCodec(std::string_view encodingName) {
    const auto& codecs = installedReceiveCodecs();
    const auto found = std::ranges::find_if(
        codecs, [&](const ReceiveCodec& codec) { return equalsIgnoringCase(codec.encodingName, encodingName); });
    // Points into the static list, which is not changed after the scan, so the pointer stays valid
    // while the process runs.
    return found != codecs.end() ? &*found : nullptr;
}

// "avdec_h264" gives "FFmpeg"; a factory not named here is reported under its own name.
std::string decoderImplementationName(std::string_view decoderFactory) {
    if (decoderFactory.starts_with("avdec_")) return "FFmpeg";
    if (decoderFactory == "openh264dec") return "OpenH264";
    if (decoderFactory == "dav1ddec") return "dav1d";
    if (decoderFactory == "av1dec") return "libaom";
    if (decoderFactory == "libde265dec") return "libde265";
    return std::string(decoderFactory);
}

}  // namespace lumaris::webrtc
