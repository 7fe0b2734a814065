/*
 * Rewrites an encoder's length-prefixed NAL units as an Annex-B stream. A first pass over the
 * record checks each length, collects views of the units and adds up the output size; a keyframe
 * then has its parameter sets checked and counted too. Only after that is the buffer reserved and
 * filled, so malformed input is refused before output bytes are copied. The views point into the
 * record's own memory, which must stay valid during the call.
 */
#include "capture_access_unit.hpp"

#include <limits>
#include <new>
#include <span>

#include "gamestream_backend_macos/lumaris_gs_capture.h"

namespace lumaris::native::macos {
namespace {

constexpr std::uint64_t kMaxAccessUnitBytes = 268'435'456;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// A null pointer gives an empty span whatever the length says, so a missing parameter set fails
// the size checks below.
std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::uint64_t length) {
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(length)};
}

// The HEVC type sits in bits 1 to 6 of the first byte, so the mask accepts types 16 to 23: 0x26 is
// type 19 and passes. H.264 keeps its type in the low five bits: 0x65 gives 5, an IDR slice.
bool is_keyframe_nal(std::uint8_t first_byte, bool hevc) {
    return hevc ? (first_byte & 0x70) == 0x20 : (first_byte & 0x1F) == 5;
}

// An HEVC NAL header is two bytes long, hence the minimum size. The mask leaves just the type
// bits, so 0x40, 0x42 and 0x44 stand for types 32, 33 and 34.
bool valid_hevc_set(std::span<const std::uint8_t> set, std::uint8_t header) {
    return set.size() > 1 && (set[0] & 0x7E) == header;
}

bool valid_h264_set(std::span<const std::uint8_t> set, std::uint8_t type) {
    return !set.empty() && (set[0] & 0x1F) == type;
}

// Counts a unit with its four-byte start code: a 10-byte unit adds 14 to the total.
bool add(std::uint64_t& total, std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - 4 - total) return false;
    total += 4 + bytes;
    return true;
}

}  // namespace

std::expected<AnnexBAccessUnit, std::int32_t> annex_b_access_unit(const LumarisVTEncodedFrameV2& record) {
    const auto malformed = std::unexpected(LUMARIS_GS_CAPTURE_MALFORMED_ENCODER_OUTPUT);
    // struct_size is tested first because a shorter record may not contain the fields read after
    // it.
    if (record.struct_size < kLumarisVTEncodedFrameSize ||
        (record.codec != kLumarisVTCodecH264 && record.codec != kLumarisVTCodecHEVC) || record.data == nullptr ||
        record.data_length < 1 || record.data_length > kMaxAccessUnitBytes || record.nal_length_size < 1 ||
        record.nal_length_size > 4) {
        return malformed;
    }
    const bool hevc = record.codec == kLumarisVTCodecHEVC;
    const auto data = bytes_of(record.data, record.data_length);
    const auto length_size = static_cast<std::size_t>(record.nal_length_size);

    std::vector<std::span<const std::uint8_t>> units;
    std::uint64_t total = 0;
    bool keyframe = false;
    for (std::size_t at = 0; at < data.size();) {
        if (data.size() - at < length_size) return malformed;
        std::uint64_t length = 0;
        // Lengths are big-endian: the four bytes 00 00 01 02 give 258.
        for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | data[at + i];
        at += length_size;
        // The length is compared with what is left rather than added to the position, so a huge
        // value cannot wrap past the check.
        if (length < (hevc ? 2u : 1u) || length > data.size() - at || !add(total, length)) return malformed;
        const auto unit = data.subspan(at, static_cast<std::size_t>(length));
        keyframe = keyframe || is_keyframe_nal(unit[0], hevc);
        units.push_back(unit);
        at += static_cast<std::size_t>(length);
    }

    std::vector<std::span<const std::uint8_t>> parameter_sets;
    if (keyframe) {
        const auto vps = bytes_of(record.vps, record.vps_length);
        const auto sps = bytes_of(record.sps, record.sps_length);
        const auto pps = bytes_of(record.pps, record.pps_length);
        if (hevc) {
            if (!valid_hevc_set(vps, 0x40) || !valid_hevc_set(sps, 0x42) || !valid_hevc_set(pps, 0x44))
                return malformed;
            parameter_sets = {vps, sps, pps};
        } else {
            if (!valid_h264_set(sps, 7) || !valid_h264_set(pps, 8)) return malformed;
            parameter_sets = {sps, pps};
        }
        for (const auto set : parameter_sets) {
            if (!add(total, set.size())) return malformed;
        }
    }
    // The limit is applied again because the output can outgrow the input: a one-byte length
    // prefix becomes a four-byte start code.
    if (total < 1 || total > kMaxAccessUnitBytes) return malformed;

    AnnexBAccessUnit unit;
    unit.is_keyframe = keyframe;
    try {
        unit.bytes.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return std::unexpected(LUMARIS_GS_CAPTURE_ALLOCATION_FAILED);
    }
    // Parameter sets go first, since a decoder needs them before the picture that refers to them.
    // For other pictures that list is empty.
    for (const auto& part : {std::span(parameter_sets), std::span(units)}) {
        for (const auto nal : part) {
            unit.bytes.insert(unit.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
            unit.bytes.insert(unit.bytes.end(), nal.begin(), nal.end());
        }
    }
    if (unit.bytes.size() != total) return malformed;
    return unit;
}

}  // namespace lumaris::native::macos
