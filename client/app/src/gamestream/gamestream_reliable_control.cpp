/*
 * Works out how long a reliable message goes on being retransmitted, from its type and its first
 * successful transmission.
 */
#include "gamestream/gamestream_reliable_control.hpp"

namespace lumaris::app {

using namespace std::chrono_literals;

std::chrono::milliseconds gameStreamReliableControlBudget(int messageType) {
    switch (messageType) {
        case 1:
            return 2500ms;
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
            return 11s;
        default:
            return 6500ms;
    }
}

std::chrono::milliseconds gameStreamReliableControlMaximumLifetime(int messageType) {
    // Type 1 may first succeed just before its creation expiry at 2.5 s and then gets another 2.5
    // s, 5 s in all.
    return 2 * gameStreamReliableControlBudget(messageType);
}

GameStreamReliableControlDeadline::GameStreamReliableControlDeadline(int messageType, TimePoint createdAt)
    : budget_(gameStreamReliableControlBudget(messageType)), creationExpiry_(createdAt + budget_) {}

void GameStreamReliableControlDeadline::recordTransmission(TimePoint now) {
    // Later transmissions must not extend the expiry: type 1 first sent at 1 s expires at 3.5 s,
    // even if sent again at 3 s.
    if (!transmissionExpiry_) transmissionExpiry_ = now + budget_;
}

}  // namespace lumaris::app
