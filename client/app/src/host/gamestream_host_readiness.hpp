#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "engine/value.hpp"

namespace lumaris::app {

// What the native GameStream host says of itself when probed. Production-ready only with ABI
// version 2 and every flag true.
struct MacOSGameStreamHostReadiness {
    std::int64_t abiVersion = 0;
    bool ready = false;
    bool protectedControlPlane = false;
    bool h264Capture = false;
    bool videoUdp = false;
    bool audioUdp = false;
    bool controlUdp = false;
    bool inputInjection = false;
    bool systemAudio = false;
    bool lifecycleCleanup = false;
    std::optional<QString> error;

    // A flag counts only when it is exactly true; an answer that is no map is malformed.
    static MacOSGameStreamHostReadiness fromWire(const engine::Value& answer);
    // Every flag false, with the reason.
    static MacOSGameStreamHostReadiness unavailable(QString error) { return {.error = std::move(error)}; }

    bool isProductionReady() const;

    bool operator==(const MacOSGameStreamHostReadiness&) const = default;
};

}  // namespace lumaris::app
