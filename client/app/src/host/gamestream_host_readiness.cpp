/*
 * Reads a probe reply into a set of flags and combines them into one verdict. A flag that is
 * missing or not a boolean reads as false and a missing version as 0, so an incomplete reply
 * cannot pass as production-ready.
 */
#include "host/gamestream_host_readiness.hpp"

namespace lumaris::app {

MacOSGameStreamHostReadiness MacOSGameStreamHostReadiness::fromWire(const engine::Value& answer) {
    if (!answer.isMap()) return unavailable(QStringLiteral("Malformed macOS GameStream readiness response"));
    const auto flag = [&answer](std::string_view key) { return answer.get(key).asBool() == true; };
    const std::string* error = answer.get("error").asString();
    return {
        .abiVersion = answer.get("abi_version").asInt64().value_or(0),
        .ready = flag("ready"),
        .protectedControlPlane = flag("protected_control_plane"),
        .h264Capture = flag("h264_capture"),
        .videoUdp = flag("video_udp"),
        .audioUdp = flag("audio_udp"),
        .controlUdp = flag("control_udp"),
        .inputInjection = flag("input_injection"),
        .systemAudio = flag("system_audio"),
        .lifecycleCleanup = flag("lifecycle_cleanup"),
        .error = error != nullptr ? std::optional(QString::fromStdString(*error)) : std::nullopt,
    };
}

// The error text plays no part: a reply with version 2 and all nine flags true passes even if it
// carries one.
bool MacOSGameStreamHostReadiness::isProductionReady() const {
    return abiVersion == 2 && ready && protectedControlPlane && h264Capture && videoUdp && audioUdp && controlUdp &&
           inputInjection && systemAudio && lifecycleCleanup;
}

}  // namespace lumaris::app
