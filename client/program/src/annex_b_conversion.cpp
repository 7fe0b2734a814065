/*
 * Rewrites an H.264 or H.265 access unit from start codes to length prefixes. findStartCodes()
 * marks where the NAL units begin, convertAnnexB() cuts the data between the marks, and classify()
 * reads each unit's header to tell slices, keyframes and parameter sets apart. One malformed unit
 * rejects the whole input, so a caller never receives part of an access unit.
 */
#include "annex_b_conversion.hpp"

#include <algorithm>
#include <array>

namespace lumaris::program {
namespace {

struct StartCode {
    std::size_t at = 0;
    std::size_t length = 0;
};

// One forward scan: a zero before 00 00 01 belongs to the start code only as 00 00 00 01.
std::vector<StartCode> findStartCodes(std::span<const std::uint8_t> data) {
    std::vector<StartCode> codes;
    std::size_t i = 0;
    // The subtraction cannot wrap, since `i` advances only over bytes just checked to remain.
    while (data.size() - i >= 3) {
        // Without this longer test, 00 00 00 01 at offset 10 would be found as {11, 3}, leaving a
        // zero at the end of the NAL unit before it.
        if (data.size() - i >= 4 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            codes.push_back({i, 4});
            i += 4;
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codes.push_back({i, 3});
            i += 3;
        } else {
            ++i;
        }
    }
    return codes;
}

enum class NalKind { Invalid, Slice, Keyframe, ParameterSet, Other };

// The NAL unit's kind, and for a parameter set its place in the codec's order.
struct NalClass {
    NalKind kind = NalKind::Invalid;
    std::size_t parameterSetIndex = 0;
};

// Needs a non-empty `nal`. For H.264, 0x65 & 0x1F is 5, a keyframe, and 0x67 gives 7, the
// parameter set at index 0.
NalClass classify(std::span<const std::uint8_t> nal, GameStreamVideoCodec codec) {
    if (codec == GameStreamVideoCodec::h264) {
        const auto type = nal[0] & 0x1F;
        if (type == 0 || type >= 24) return {};
        if (type == 5) return {NalKind::Keyframe};
        if (type <= 4) return {NalKind::Slice};
        if (type == 7 || type == 8) return {NalKind::ParameterSet, static_cast<std::size_t>(type - 7)};
        return {NalKind::Other};
    }
    if (nal.size() < 2 || (nal[1] & 0x07) == 0) return {};
    // The caller has checked that the top bit is 0, so the shift leaves just the type: 0x42 gives
    // 33, the parameter set at index 1.
    const auto type = nal[0] >> 1;
    // Tested before the slices, whose range up to 31 includes these types.
    if (type >= 16 && type <= 21) return {NalKind::Keyframe};
    if (type <= 31) return {NalKind::Slice};
    if (type >= 32 && type <= 34) return {NalKind::ParameterSet, static_cast<std::size_t>(type - 32)};
    return {NalKind::Other};
}

}  // namespace

std::optional<AnnexBAccessUnit> convertAnnexB(std::span<const std::uint8_t> data, GameStreamVideoCodec codec) {
    if (data.size() < 3 || data.size() > kMaxAccessUnitBytes) return std::nullopt;
    const auto codes = findStartCodes(data);
    if (codes.empty()) return std::nullopt;
    if (std::ranges::any_of(data.first(codes.front().at), [](std::uint8_t byte) { return byte != 0; })) {
        return std::nullopt;
    }

    AnnexBAccessUnit unit;
    // A start code of 3 or 4 bytes becomes a 4-byte length, so the output grows by at most one
    // byte per code.
    unit.sampleData.reserve(data.size() + codes.size());
    std::array<std::optional<std::span<const std::uint8_t>>, 3> parameterSets;
    bool holdsVideo = false;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const auto begin = codes[k].at + codes[k].length;
        const auto end = k + 1 < codes.size() ? codes[k + 1].at : data.size();
        // Two adjacent start codes, or one at the very end, leave an empty unit; refusing it also
        // keeps nal[0] in range.
        if (end == begin) return std::nullopt;
        const auto nal = data.subspan(begin, end - begin);
        if ((nal[0] & 0x80) != 0) return std::nullopt;
        const auto found = classify(nal, codec);
        if (found.kind == NalKind::Invalid) return std::nullopt;

        const auto length = static_cast<std::uint32_t>(nal.size());
        // A unit of 300 bytes gets the prefix 00 00 01 2C.
        const std::uint8_t prefix[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                        std::uint8_t(length >> 8), std::uint8_t(length)};
        unit.sampleData.insert(unit.sampleData.end(), std::begin(prefix), std::end(prefix));
        unit.sampleData.insert(unit.sampleData.end(), nal.begin(), nal.end());

        holdsVideo = holdsVideo || found.kind == NalKind::Slice || found.kind == NalKind::Keyframe;
        unit.containsKeyframe = unit.containsKeyframe || found.kind == NalKind::Keyframe;
        // A later set replaces an earlier one of its kind. This is a view into `data`; the copy is
        // made after the loop.
        if (found.kind == NalKind::ParameterSet) parameterSets[found.parameterSetIndex] = nal;
    }
    if (!holdsVideo) return std::nullopt;
    for (const auto& set : parameterSets) {
        if (set) unit.parameterSets.emplace_back(set->begin(), set->end());
    }
    return unit;
}

}  // namespace lumaris::program
