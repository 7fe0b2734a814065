/*
 * Gives each codec a fixed name, usable in constant expressions; a value outside the three
 * enumerators falls through the switch and yields "unknown".
 */
#pragma once

#include <string_view>

namespace lumaris::service {

enum class GsVideoCodec { H264, H265, AV1 };

constexpr std::string_view video_codec_name(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return "H264";
        case GsVideoCodec::H265:
            return "H265";
        case GsVideoCodec::AV1:
            return "AV1";
    }
    return "unknown";
}

}  // namespace lumaris::service
