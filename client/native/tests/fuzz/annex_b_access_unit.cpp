#include <cstddef>
#include <cstdint>
#include <vector>

#include "macos/capture_access_unit.hpp"

// Input: a codec byte (odd: HEVC), a NAL-length-size byte, then the encoder's access unit. The
// parameter sets are valid ones, so keyframes can get through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<std::uint8_t> unit(data + 2, data + size);
    std::uint8_t vps[] = {0x40, 0x01, 0x0C};
    std::uint8_t sps[] = {0x42, 0x01, 0x01};
    std::uint8_t pps[] = {0x44, 0x01, 0xC1};
    std::uint8_t h264_sps[] = {0x67, 0x4D, 0x00};
    std::uint8_t h264_pps[] = {0x68, 0xEE};
    const bool hevc = (data[0] & 1) != 0;

    LumarisVTEncodedFrameV2 record{kLumarisVTEncodedFrameSize};
    record.codec = hevc ? kLumarisVTCodecHEVC : kLumarisVTCodecH264;
    record.data = unit.empty() ? nullptr : unit.data();
    record.data_length = unit.size();
    record.nal_length_size = data[1];
    record.vps = hevc ? vps : nullptr;
    record.vps_length = hevc ? sizeof(vps) : 0;
    record.sps = hevc ? sps : h264_sps;
    record.sps_length = hevc ? sizeof(sps) : sizeof(h264_sps);
    record.pps = hevc ? pps : h264_pps;
    record.pps_length = hevc ? sizeof(pps) : sizeof(h264_pps);

    const auto converted = lumaris::native::macos::annex_b_access_unit(record);
    if (!converted) return 0;
    // Every NAL unit grew by a four-byte start code in place of its length, and keyframes gained
    // their parameter sets.
    const auto& bytes = converted->bytes;
    if (bytes.size() < 5 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 1) __builtin_trap();
    if (!converted->is_keyframe && bytes.size() < unit.size()) __builtin_trap();
    return 0;
}
