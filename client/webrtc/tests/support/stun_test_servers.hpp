#pragma once

#include <QProcess>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace lumaris::webrtc::testing {

// A STUN server of the test's own on 127.0.0.1. With a mapped address it answers every
// Binding request as a server behind a NAT would, naming that address and the requester's
// own port, `delay` after the request came; without one it never answers.
class ScriptedStunServer {
public:
    explicit ScriptedStunServer(std::optional<std::string> mappedAddress = std::nullopt,
                                std::chrono::milliseconds delay = {});
    ~ScriptedStunServer();
    ScriptedStunServer(const ScriptedStunServer&) = delete;
    ScriptedStunServer& operator=(const ScriptedStunServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    // From now on it answers nothing, as a server that the network stopped reaching.
    void silence() { silenced_ = true; }

private:
    void serve();

    std::optional<std::uint32_t> mapped_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> silenced_{false};
    std::thread thread_;
};

// coturn as a STUN-only server on 127.0.0.1 and a free port.
class CoturnStunServer {
public:
    // Nothing when turnserver is missing or never answers.
    static std::unique_ptr<CoturnStunServer> start();
    ~CoturnStunServer();

    std::uint16_t port() const { return port_; }
    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

private:
    CoturnStunServer() = default;

    QProcess process_;
    std::uint16_t port_ = 0;
};

// A UDP port of 127.0.0.1 where nothing listened a moment ago: its host refuses datagrams.
std::uint16_t refusingUdpPort();

}  // namespace lumaris::webrtc::testing
