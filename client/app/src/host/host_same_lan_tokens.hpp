#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace lumaris::app {

// The one-connection tokens of the same-LAN file server: each is 64 hexadecimal characters of 32
// random bytes, valid for 30 s and for one connection only; at most 8 are outstanding (a new one
// retires the oldest). Compared in constant time and wiped when they go. UI thread; `clock` must
// outlive it.
class HostSameLanTokens {
public:
    static constexpr std::size_t kTokenLength = 64;
    static constexpr std::chrono::seconds kLifetime{30};
    static constexpr std::size_t kOutstandingLimit = 8;

    explicit HostSameLanTokens(Clock& clock) : clock_(clock) {}
    HostSameLanTokens(const HostSameLanTokens&) = delete;
    HostSameLanTokens& operator=(const HostSameLanTokens&) = delete;
    ~HostSameLanTokens() { revokeAll(); }

    // Empty when no random bytes could be had.
    std::string issue();
    // True, once, for a token issued less than 30 s ago and not redeemed yet.
    bool redeem(std::string_view presented);
    void revokeAll();

private:
    struct Token {
        std::string text;
        std::chrono::steady_clock::time_point expires;
    };
    void forget(std::size_t index);
    void dropExpired();

    Clock& clock_;
    std::vector<Token> tokens_;
};

}  // namespace lumaris::app
