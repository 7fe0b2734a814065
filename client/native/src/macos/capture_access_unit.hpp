#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vt_encoder.hpp"

namespace lumaris::native::macos {

struct AnnexBAccessUnit {
    std::vector<std::uint8_t> bytes;  // every NAL unit after 00 00 00 01
    bool is_keyframe = false;         // an IDR (H.264) or IRAP (HEVC) picture
};

// The encoder's access unit as an Annex-B byte stream, a keyframe led by its parameter sets (the
// VPS for HEVC, then SPS and PPS). Fails with -21007 for a record that is malformed (a length
// that runs past the data, a keyframe without valid parameter sets...) and -21008 when memory
// is short.
std::expected<AnnexBAccessUnit, std::int32_t> annex_b_access_unit(const LumarisVTEncodedFrameV2& record);

}  // namespace lumaris::native::macos
