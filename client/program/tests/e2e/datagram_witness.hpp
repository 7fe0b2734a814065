#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

namespace lumaris::program::testing {

// Watches the UDP datagrams sent from some ports of this network namespace (a packet socket, so
// root), and tells when the last of them passed, by the kernel's clock of its arrival: the moment
// a peer's stream really stopped, whatever the processes on either end were doing then.
class DatagramWitness {
public:
    explicit DatagramWitness(std::set<std::uint16_t> sourcePorts);
    ~DatagramWitness();

    DatagramWitness(const DatagramWitness&) = delete;
    DatagramWitness& operator=(const DatagramWitness&) = delete;

    // False when the packet socket could not be opened.
    bool watching() const { return socket_ >= 0; }
    // When the last datagram from one of the ports passed; none before the first.
    std::optional<std::chrono::system_clock::time_point> lastPassed() const;

private:
    void watch();

    std::set<std::uint16_t> sourcePorts_;
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> lastPassedNs_{0};
    std::thread watcher_;
};

}  // namespace lumaris::program::testing
