#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gamestream/stun_message.hpp"
#include "gamestream_transport/port_block.hpp"

extern char** environ;

namespace lumaris::service::testing_support {

// Runs `io` until `done` holds, at most `limit`; answers whether it came to hold.
template <typename Predicate>
bool run_until(boost::asio::io_context& io, Predicate done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_for(std::chrono::milliseconds(5));
        if (io.stopped()) io.restart();
    }
    return true;
}

// Runs one coroutine to completion while other work (servers, loops) stays pending on `io`.
template <typename T>
T complete(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (!run_until(
            io, [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(20))) {
        throw std::runtime_error("task hung");
    }
    return future.get();
}

// A network namespace of the test's own, made with `ip netns`. Needs root; `create` answers
// why it cannot be had so that the test can skip.
class TestNetworkNamespace {
public:
    static std::expected<std::unique_ptr<TestNetworkNamespace>, std::string> create() {
        if (geteuid() != 0) return std::unexpected(std::string("network namespaces need root"));
        static std::atomic<int> counter{0};
        auto made = std::unique_ptr<TestNetworkNamespace>(
            new TestNetworkNamespace("lumaris-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++)));
        if (!quiet("ip netns add " + made->name_)) return std::unexpected(std::string("`ip netns add` failed"));
        made->created_ = true;
        if (!made->ip("link set lo up")) return std::unexpected(std::string("cannot bring up loopback in a namespace"));
        return made;
    }

    TestNetworkNamespace(const TestNetworkNamespace&) = delete;
    TestNetworkNamespace& operator=(const TestNetworkNamespace&) = delete;
    ~TestNetworkNamespace() {
        if (created_) quiet("ip netns del " + name_);
    }

    const std::string& name() const { return name_; }
    // `ip -n <name> <arguments>`; true when it succeeded.
    bool ip(const std::string& arguments) const { return quiet("ip -n " + name_ + " " + arguments); }
    bool exec(const std::string& command) const { return quiet("ip netns exec " + name_ + " " + command); }
    // A veth pair gs0/gs1 with `address` (and its prefix) on gs0 and the default route through
    // it: an address a host can advertise, whose traffic to anywhere else goes nowhere.
    bool add_default_interface(const std::string& address) const {
        return ip("link add gs0 type veth peer name gs1") && ip("link set gs0 up") && ip("link set gs1 up") &&
               ip("addr add " + address + " dev gs0") && ip("route add default dev gs0");
    }

    // Moves the calling thread into the namespace; sockets made meanwhile stay in it.
    class Entered {
    public:
        explicit Entered(int original) : original_(original) {}
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        ~Entered() {
            if (original_ < 0) return;
            setns(original_, CLONE_NEWNET);
            close(original_);
        }

    private:
        int original_;
    };

    std::optional<Entered> enter() const {
        const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        if (!entered) {
            if (original >= 0) close(original);
            return std::nullopt;
        }
        return std::optional<Entered>(std::in_place, original);
    }

private:
    explicit TestNetworkNamespace(std::string name) : name_(std::move(name)) {}

    static bool quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string name_;
    bool created_ = false;
};

// A UDP port that was free a moment ago on `address`.
inline std::uint16_t free_udp_port(const std::string& address = "127.0.0.1") {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address(address), 0});
    return socket.local_endpoint().port();
}

// Four loopback ports that were free a moment ago.
inline PortBlock free_loopback_block() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return PortBlock{.nvhttp_tcp = listener.local_endpoint().port(),
                     .video_udp = free_udp_port(),
                     .control_udp = free_udp_port(),
                     .audio_udp = free_udp_port()};
}

// Asks `server` for a Binding once, waiting `wait`; true when a success answer came back.
inline bool stun_answers(const boost::asio::ip::udp::endpoint& server, std::chrono::milliseconds wait) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval timeout{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto id = gamestream::stun::new_transaction_id();
    const auto request = gamestream::stun::binding_request(*id);
    sendto(fd, request.data(), request.size(), 0, server.data(), static_cast<socklen_t>(server.size()));
    std::array<std::uint8_t, 2048> buffer{};
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    return got > 0 &&
           gamestream::stun::parse_binding_success(std::span(buffer.data(), static_cast<std::size_t>(got)), *id);
}

// Starts a program found on PATH with its output discarded; its process id, or -1.
inline pid_t spawn_quietly(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Asks a process started by `spawn_quietly` to end, and kills it after 2 s.
inline void stop_quietly(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < 100; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// coturn's STUN-only server on `address` and a free port, started and stopped by the test.
class CoturnStunServer {
public:
    static std::expected<std::unique_ptr<CoturnStunServer>, std::string> start(
        const std::string& address = "127.0.0.1") {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto port = free_udp_port(address);
            auto server = std::unique_ptr<CoturnStunServer>(new CoturnStunServer(address, port));
            if (!server->spawn()) return std::unexpected(std::string("turnserver is not installed"));
            for (int probe = 0; probe < 50; ++probe) {
                if (stun_answers(server->endpoint(), std::chrono::milliseconds(100))) return server;
            }
        }
        return std::unexpected(std::string("turnserver did not answer"));
    }

    CoturnStunServer(const CoturnStunServer&) = delete;
    CoturnStunServer& operator=(const CoturnStunServer&) = delete;
    ~CoturnStunServer() { stop_quietly(pid_); }

    boost::asio::ip::udp::endpoint endpoint() const { return {boost::asio::ip::make_address(address_), port_}; }

private:
    CoturnStunServer(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {}

    bool spawn() {
        pid_ = spawn_quietly({"turnserver", "--stun-only", "-n", "-L", address_, "-p", std::to_string(port_),
                              "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--no-stdout-log", "-l", "/dev/null",
                              "--simple-log", "--pidfile", "/dev/null", "--no-software-attribute"});
        return pid_ > 0;
    }

    std::string address_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace lumaris::service::testing_support
