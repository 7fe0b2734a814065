#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaris::testing {

// A double of the local capture service on loopback, run by a thread of its own so that blocking
// clients and event-loop clients meet it alike. It records the commands it receives (framed as
// u32 little-endian length + JSON) and writes, for each, the bytes the script holds for that
// command's kind; a command with nothing scripted stalls until an answer is given. Tests can also
// push bytes at any time (frames, broken lengths) and close the connection. One connection at a
// time: a new one replaces the old.
class ScriptedCaptureService {
public:
    // Listens on 127.0.0.1:`port`; 0 picks a free port.
    explicit ScriptedCaptureService(std::uint16_t port = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (listener_ >= 0) close(listener_);
            throw std::runtime_error("the capture service double cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedCaptureService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        if (connection_ >= 0) close(connection_);
        close(listener_);
        close(wake_[0]);
        close(wake_[1]);
    }

    ScriptedCaptureService(const ScriptedCaptureService&) = delete;
    ScriptedCaptureService& operator=(const ScriptedCaptureService&) = delete;

    std::uint16_t port() const { return port_; }

    // The 4-byte little-endian length alone.
    static std::string length(std::uint32_t n) {
        return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                static_cast<char>((n >> 24) & 0xff)};
    }
    static std::string message(std::string_view json) {
        return length(static_cast<std::uint32_t>(json.size())) + std::string(json);
    }
    // A Frame header and `data_length` bytes of `fill`.
    static std::string frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint64_t timestamp,
                             std::uint32_t data_length, char fill = 'p') {
        const nlohmann::json header{{"Frame",
                                     {{"width", width},
                                      {"height", height},
                                      {"stride", stride},
                                      {"timestamp_us", timestamp},
                                      {"data_len", data_length}}}};
        return message(header.dump()) + std::string(data_length, fill);
    }

    // Bytes written for the next command of `kind` (its bare name or its only key); `then_close`
    // closes the connection once they are written.
    void answer(const std::string& kind, std::string bytes, bool then_close = false) {
        {
            std::lock_guard lock(mutex_);
            scripts_[kind].push_back({std::move(bytes), then_close});
        }
        wake();
    }
    // Bytes written for every command of `kind` that has nothing else scripted.
    void answer_always(const std::string& kind, std::string bytes) {
        {
            std::lock_guard lock(mutex_);
            always_[kind] = std::move(bytes);
        }
        wake();
    }
    // Writes on the current connection now.
    void push(std::string bytes, bool then_close = false) {
        {
            std::lock_guard lock(mutex_);
            outbox_ += bytes;
            close_after_outbox_ = close_after_outbox_ || then_close;
        }
        wake();
    }
    void close_connection() { push({}, true); }

    // The bodies of the commands received, in order.
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Whether the latest connection was closed, by the client or by the double.
    bool closed() const {
        std::lock_guard lock(mutex_);
        return connections_ > 0 && !open_;
    }
    // The waits below block the calling thread: a client driven by that thread's event loop
    // polls the getters above instead.
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
    }
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
    }
    bool wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return connections_ > 0 && !open_; });
    }

private:
    struct Scripted {
        std::string bytes;
        bool then_close = false;
    };

    static std::string kind_of(const std::string& body) {
        const auto json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_string()) return json.get<std::string>();
        if (json.is_object() && json.size() == 1) return json.begin().key();
        return {};
    }

    void wake() const {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    }

    void run() {
        std::string inbox;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (connection_ >= 0) {
                    fds.push_back({connection_, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0});
                }
            }
            poll(fds.data(), fds.size(), -1);
            char drained[64];
            while (read(wake_[0], drained, sizeof(drained)) > 0) {
            }
            if (fds[1].revents & POLLIN) accept_connection(inbox);
            std::lock_guard lock(mutex_);
            if (connection_ < 0) continue;
            if (!receive(inbox)) {
                drop_connection();
                continue;
            }
            answer_commands(inbox);
            flush();
        }
    }

    void accept_connection(std::string& inbox) {
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) return;
        std::lock_guard lock(mutex_);
        if (connection_ >= 0) close(connection_);
        connection_ = accepted;
        open_ = true;
        ++connections_;
        outbox_.clear();
        close_after_outbox_ = false;
        unanswered_.clear();
        inbox.clear();
        changed_.notify_all();
    }

    // False when the client closed the connection.
    bool receive(std::string& inbox) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = recv(connection_, chunk, sizeof(chunk), 0);
            if (n > 0) {
                inbox.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }

    void answer_commands(std::string& inbox) {
        while (inbox.size() >= 4) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(inbox.data());
            const std::uint32_t n = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
            if (inbox.size() < 4 + std::size_t{n}) break;
            commands_.push_back(inbox.substr(4, n));
            unanswered_.push_back(kind_of(commands_.back()));
            inbox.erase(0, 4 + std::size_t{n});
            changed_.notify_all();
        }
        // In order of arrival: a stalled command holds back the answers to later ones.
        while (!unanswered_.empty() && !close_after_outbox_) {
            const std::string& kind = unanswered_.front();
            auto& queued = scripts_[kind];
            if (!queued.empty()) {
                outbox_ += queued.front().bytes;
                close_after_outbox_ = queued.front().then_close;
                queued.pop_front();
            } else if (const auto always = always_.find(kind); always != always_.end()) {
                outbox_ += always->second;
            } else {
                break;
            }
            unanswered_.pop_front();
        }
    }

    void flush() {
        while (!outbox_.empty()) {
            const ssize_t n = send(connection_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
                drop_connection();
                return;
            }
            outbox_.erase(0, static_cast<std::size_t>(n));
        }
        if (close_after_outbox_) drop_connection();
    }

    void drop_connection() {
        close(connection_);
        connection_ = -1;
        open_ = false;
        outbox_.clear();
        close_after_outbox_ = false;
        unanswered_.clear();
        changed_.notify_all();
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    int connection_ = -1;
    bool open_ = false;
    std::size_t connections_ = 0;
    std::string outbox_;
    bool close_after_outbox_ = false;
    std::vector<std::string> commands_;
    std::deque<std::string> unanswered_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    std::map<std::string, std::string> always_;
};

}  // namespace lumaris::testing
