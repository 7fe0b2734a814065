/*
 * Keeps one atomic total for the process, so threads can count and read without a lock.
 */
#include "session/main_peer_connection_count.hpp"

#include <atomic>

namespace lumaris::app {
namespace {

std::atomic<int> created{0};

}  // namespace

int countCreatedMainPeerConnection() {
    return ++created;
}

int createdMainPeerConnections() {
    return created.load();
}

}  // namespace lumaris::app
