#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lumaris::testing {

// Runs a shell command with its output discarded; true when it succeeded.
inline bool runQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into a network namespace of its own with loopback up: every thread and
// process it starts from then on, and every socket they open, stays in it. `leave` (or the
// destructor) moves the thread back.
class OwnNetworkNamespace {
public:
    OwnNetworkNamespace() = default;
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
    ~OwnNetworkNamespace() { leave(); }

    // Why the namespace could not be made, or nothing once the thread is in it. Needs root.
    std::optional<std::string> enter() {
        if (geteuid() != 0) return "a network namespace needs root";
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
        entered_ = true;
        if (!runQuietly("ip link set lo up")) return "`ip` is missing";
        return std::nullopt;
    }

    void leave() {
        if (entered_) setns(original_, CLONE_NEWNET);
        entered_ = false;
        if (original_ >= 0) close(original_);
        original_ = -1;
    }

private:
    int original_ = -1;
    bool entered_ = false;
};

}  // namespace lumaris::testing
