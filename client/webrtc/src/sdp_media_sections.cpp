/*
 * Parses SDP text with GStreamer's SDP library and reduces the message to one plain record per
 * media section. A message from parseSdp goes to mediaSections, and the resulting list goes to
 * sectionIndex to place a trickled candidate. The records keep the order of the m-lines, so a
 * position in the list is also the m-line index.
 */
#include "sdp_media_sections.hpp"

#include <algorithm>

namespace lumaris::webrtc {

std::optional<gst::SdpMessageRef> parseSdp(std::string_view text) {
    if (text.empty()) return std::nullopt;
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new(&raw) != GST_SDP_OK) return std::nullopt;
    gst::SdpMessageRef message(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     message.get()) != GST_SDP_OK) {
        return std::nullopt;
    }
    // A successful parse is not enough: text with a version line but no m-line, for example, is
    // refused here.
    if (gst::toString(gst_sdp_message_get_version(message.get())) != "0" ||
        gst_sdp_message_medias_len(message.get()) == 0) {
        return std::nullopt;
    }
    return message;
}

namespace {

// "a=msid:<stream> <track>", or the older per-SSRC form "a=ssrc:<ssrc> msid:<stream> <track>".
std::string streamAndTrack(const GstSDPMedia* media) {
    if (const gchar* msid = gst_sdp_media_get_attribute_val(media, "msid")) return msid;
    // An SSRC can have several attribute lines, such as cname and msid, so the search goes on
    // until the attributes run out.
    for (guint index = 0;; ++index) {
        const gchar* ssrc = gst_sdp_media_get_attribute_val_n(media, "ssrc", index);
        if (ssrc == nullptr) return {};
        const std::string_view value(ssrc);
        const auto start = value.find(" msid:");
        // Skips the 6 characters of " msid:"; "1234 msid:s t" matches at 4 and yields "s t".
        if (start != std::string_view::npos) return std::string(value.substr(start + 6));
    }
}

}  // namespace

std::vector<SdpMediaSection> mediaSections(const GstSDPMessage* message) {
    std::vector<SdpMediaSection> sections;
    const guint count = gst_sdp_message_medias_len(message);
    for (guint index = 0; index < count; ++index) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, index);
        SdpMediaSection section{gst::toString(gst_sdp_media_get_media(media)),
                                gst::toString(gst_sdp_media_get_attribute_val(media, "mid")),
                                {},
                                {}};
        const std::string msid = streamAndTrack(media);
        const auto space = msid.find(' ');
        // Without a space this takes the whole text as stream id and the track id stays empty.
        section.streamId = msid.substr(0, space);
        if (space != std::string::npos) section.trackId = msid.substr(space + 1);
        sections.push_back(std::move(section));
    }
    return sections;
}

std::optional<unsigned> sectionIndex(const std::vector<SdpMediaSection>& sections,
                                     const std::optional<std::string>& mid, const std::optional<int>& mlineIndex) {
    // A non-empty mid decides alone: when no section has it, the result is nothing, even if an
    // index was given too. An empty mid counts as absent.
    if (mid && !mid->empty()) {
        const auto found = std::ranges::find_if(sections, [&](const SdpMediaSection& s) { return s.mid == *mid; });
        if (found == sections.end()) return std::nullopt;
        return static_cast<unsigned>(found - sections.begin());
    }
    if (mlineIndex && *mlineIndex >= 0 && static_cast<std::size_t>(*mlineIndex) < sections.size()) {
        return static_cast<unsigned>(*mlineIndex);
    }
    return std::nullopt;
}

}  // namespace lumaris::webrtc
