/*
 * Flattens webrtcbin's nested statistics into a list of records with camel-case keys, then fills
 * in what they lack. Each nested structure is converted first; only then do two passes over the
 * whole list add the receivers' counters, matched by SSRC, and describe the selected pairs, found
 * by following ids from transport to pair to candidates. These passes find records by the type
 * names and keys that the conversion wrote, so they must come after it. They change records in
 * place and never resize the list, which keeps pointers into it valid.
 */
#include "stats_conversion.hpp"

#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <limits>

namespace lumaris::webrtc {
namespace {

// The later passes compare against these strings, for example "inbound-rtp" and "candidate-pair",
// so a name can't change here alone.
const char* typeName(GstWebRTCStatsType type) {
    switch (type) {
        case GST_WEBRTC_STATS_CODEC:
            return "codec";
        case GST_WEBRTC_STATS_INBOUND_RTP:
            return "inbound-rtp";
        case GST_WEBRTC_STATS_OUTBOUND_RTP:
            return "outbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
            return "remote-inbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
            return "remote-outbound-rtp";
        case GST_WEBRTC_STATS_CSRC:
            return "csrc";
        case GST_WEBRTC_STATS_PEER_CONNECTION:
            return "peer-connection";
        case GST_WEBRTC_STATS_DATA_CHANNEL:
            return "data-channel";
        case GST_WEBRTC_STATS_STREAM:
            return "stream";
        case GST_WEBRTC_STATS_TRANSPORT:
            return "transport";
        case GST_WEBRTC_STATS_CANDIDATE_PAIR:
            return "candidate-pair";
        case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
            return "local-candidate";
        case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
            return "remote-candidate";
        case GST_WEBRTC_STATS_CERTIFICATE:
            return "certificate";
    }
    return "unknown";
}

// Widens every integer type to a signed 64-bit one, so readers meet a single integer form. Other
// types, such as enums and nested structures, give nothing, and convertOne leaves their fields
// out.
std::optional<StatsValue> plainValue(const GValue* value) {
    switch (G_VALUE_TYPE(value)) {
        case G_TYPE_BOOLEAN:
            return StatsValue(g_value_get_boolean(value) != FALSE);
        case G_TYPE_INT:
            return StatsValue(static_cast<std::int64_t>(g_value_get_int(value)));
        case G_TYPE_UINT:
            return StatsValue(static_cast<std::int64_t>(g_value_get_uint(value)));
        case G_TYPE_INT64:
            return StatsValue(static_cast<std::int64_t>(g_value_get_int64(value)));
        case G_TYPE_UINT64:
            // Caps the value at the signed maximum; 2^63 would otherwise turn negative in the
            // cast.
            return StatsValue(static_cast<std::int64_t>(
                std::min<guint64>(g_value_get_uint64(value), std::numeric_limits<std::int64_t>::max())));
        case G_TYPE_DOUBLE:
            return StatsValue(g_value_get_double(value));
        case G_TYPE_FLOAT:
            return StatsValue(static_cast<double>(g_value_get_float(value)));
        case G_TYPE_STRING:
            // A null string is stored as an empty one, since std::string can't be built from null.
            return StatsValue(std::string(g_value_get_string(value) != nullptr ? g_value_get_string(value) : ""));
        default:
            return std::nullopt;
    }
}

RtcStats convertOne(const GstStructure* structure) {
    RtcStats stats;
    GstWebRTCStatsType type{};
    if (gst_structure_get(structure, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) stats.type = typeName(type);
    gst_structure_get_double(structure, "timestamp", &stats.timestamp);
    if (const gchar* id = gst_structure_get_string(structure, "id")) stats.id = id;

    const int fields = gst_structure_n_fields(structure);
    for (int index = 0; index < fields; ++index) {
        const gchar* name = gst_structure_nth_field_name(structure, index);
        const std::string_view field(name);
        // These three have members of their own and are not repeated among the values.
        if (field == "type" || field == "timestamp" || field == "id") continue;
        if (auto value = plainValue(gst_structure_get_value(structure, name))) {
            stats.values.emplace(camelCase(field), std::move(*value));
        }
    }

    // webrtcbin keeps the receive loss only in its RTP source statistics, where a count of
    // duplicates can make it negative.
    if (stats.type == "inbound-rtp" && !stats.values.contains("packetsLost")) {
        const GstStructure* source = nullptr;
        if (gst_structure_get(structure, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) && source) {
            int lost = 0;
            if (gst_structure_get_int(source, "packets-lost", &lost)) {
                // A count of -3, say, is reported as 0.
                stats.values.emplace("packetsLost", static_cast<std::int64_t>(std::max(lost, 0)));
            }
            // gst_structure_get returned a copy of the nested structure, which is ours to free in
            // spite of the const pointer.
            gst_structure_free(const_cast<GstStructure*>(source));
        }
    }
    return stats;
}

// Joins each inbound stream with the receiver of the same SSRC; a stream without an SSRC or a
// matching receiver stays as it was. The receiver's figures replace any of the same name from
// webrtcbin.
void addReceiverCounters(std::vector<RtcStats>& all, std::span<const ReceiverStats> receivers) {
    for (RtcStats& stats : all) {
        if (stats.type != "inbound-rtp") continue;
        const auto ssrc = stats.number("ssrc");
        // Comparing as doubles is exact here, because a double holds every 32-bit integer.
        const auto receiver = std::ranges::find_if(
            receivers, [&](const ReceiverStats& r) { return ssrc && static_cast<double>(r.ssrc) == *ssrc; });
        if (receiver == receivers.end()) continue;

        stats.values.insert_or_assign("kind", receiver->kind);
        if (receiver->kind == "video") {
            stats.values.insert_or_assign("framesReceived", static_cast<std::int64_t>(receiver->framesReceived));
            stats.values.insert_or_assign("framesDecoded", static_cast<std::int64_t>(receiver->framesDecoded));
            stats.values.insert_or_assign("framesPerSecond", receiver->framesPerSecond);
            // The size is left out unless both sides are positive, so a reader sees no size
            // instead of 0x0.
            if (receiver->frameWidth > 0 && receiver->frameHeight > 0) {
                stats.values.insert_or_assign("frameWidth", static_cast<std::int64_t>(receiver->frameWidth));
                stats.values.insert_or_assign("frameHeight", static_cast<std::int64_t>(receiver->frameHeight));
            }
        }
        stats.values.insert_or_assign("decoderImplementation", receiver->decoderImplementation);

        // The stream's codecId leads to its codec record. A MIME type already there is kept, so
        // when streams share a codec the first one sets it.
        const auto codecId = stats.text("codecId");
        for (RtcStats& codec : all) {
            if (codec.type == "codec" && codecId && codec.id == *codecId && !codec.values.contains("mimeType")) {
                codec.values.emplace("mimeType", receiver->mimeType);
            }
        }
    }
}

// Looks up both candidates of a pair by id and returns their addresses only when all four parts
// are there; a missing candidate, address or port gives nothing.
std::optional<SelectedPair> pairAddresses(const std::vector<RtcStats>& all, const RtcStats& pair) {
    const auto candidate = [&](const char* idKey) -> const RtcStats* {
        const auto id = pair.text(idKey);
        const auto found = std::ranges::find_if(all, [&](const RtcStats& stats) { return id && stats.id == *id; });
        return found != all.end() ? &*found : nullptr;
    };
    const RtcStats* local = candidate("localCandidateId");
    const RtcStats* remote = candidate("remoteCandidateId");
    if (local == nullptr || remote == nullptr) return std::nullopt;
    const auto localAddress = local->text("address");
    const auto localPort = local->number("port");
    const auto remoteAddress = remote->text("address");
    const auto remotePort = remote->number("port");
    if (!localAddress || !localPort || !remoteAddress || !remotePort) return std::nullopt;
    return SelectedPair{*localAddress, static_cast<int>(*localPort), *remoteAddress, static_cast<int>(*remotePort)};
}

void describeSelectedPairs(std::vector<RtcStats>& all, const PairTimer& timePair) {
    std::optional<double> roundTrip;
    for (const RtcStats& stats : all) {
        // Takes the first round trip found and skips reports without one. It then serves every
        // selected pair.
        if (stats.type == "remote-inbound-rtp" && !roundTrip) roundTrip = stats.number("roundTripTime");
    }
    for (const RtcStats& transport : all) {
        const auto pairId = transport.type == "transport" ? transport.text("selectedCandidatePairId") : std::nullopt;
        if (!pairId) continue;
        for (RtcStats& pair : all) {
            if (pair.type != "candidate-pair" || pair.id != *pairId) continue;
            // The pair a transport has selected is reported as succeeded, whatever state webrtcbin
            // gave.
            pair.values.insert_or_assign("state", std::string("succeeded"));
            std::optional<double> pairRoundTrip = roundTrip;
            // The RTCP figure comes first. The timer is tested before use because the default is
            // an empty std::function, and calling that throws.
            if (!pairRoundTrip && timePair) {
                if (const auto addresses = pairAddresses(all, pair)) pairRoundTrip = timePair(*addresses);
            }
            // With neither source, a round trip already in the record stays untouched.
            if (pairRoundTrip) pair.values.insert_or_assign("currentRoundTripTime", *pairRoundTrip);
        }
    }
}

}  // namespace

// Drops each hyphen and raises the letter after it: "packets-lost" becomes "packetsLost". A run of
// hyphens acts as one, and a trailing hyphen just disappears. The ASCII conversion does not depend
// on the locale.
std::string camelCase(std::string_view hyphenated) {
    std::string result;
    result.reserve(hyphenated.size());
    bool upper = false;
    for (const char c : hyphenated) {
        if (c == '-') {
            upper = true;
            continue;
        }
        result.push_back(upper ? static_cast<char>(g_ascii_toupper(c)) : c);
        upper = false;
    }
    return result;
}

StatsReport convertStats(const GstStructure* reply, std::span<const ReceiverStats> receivers,
                         const PairTimer& timePair) {
    std::vector<RtcStats> all;
    // A null reply is treated as one without fields and ends in an empty report.
    const int fields = reply != nullptr ? gst_structure_n_fields(reply) : 0;
    for (int index = 0; index < fields; ++index) {
        const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, index));
        // Only nested structures are statistics records; other fields of the reply are passed
        // over.
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
        all.push_back(convertOne(gst_value_get_structure(value)));
    }
    addReceiverCounters(all, receivers);
    describeSelectedPairs(all, timePair);
    return StatsReport(std::move(all));
}

}  // namespace lumaris::webrtc
