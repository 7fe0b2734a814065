#pragma once

#include <chrono>

namespace lumaris::webrtc {

// How the engine asks a connection's STUN servers which of them answers.
struct StunProbePolicy {
    std::chrono::milliseconds resolveLimit{1000};
    // Waits after each transmission of the request; each doubles the one before.
    std::chrono::milliseconds firstWait{150};
    int transmissions = 3;
    // The whole choice ends by then, whatever the servers still owe: a probe that takes longer
    // would hold gathering, and with it the connection, for servers that likely never answer.
    std::chrono::milliseconds limit{500};
};

}  // namespace lumaris::webrtc
