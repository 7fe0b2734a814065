#pragma once

#include <cstdint>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {

// A viewer session prepared for one fresh, authenticated WebRTC exchange that the connection
// manager is about to ask a host for. Retiring it tells the exchange to give up.
class FreshPeerAuthorization {
public:
    explicit FreshPeerAuthorization(std::int64_t generation) : generation_(generation) {}

    std::int64_t generation() const { return generation_; }
    bool isActive() const { return active_; }
    // Set when the authorisation is retired: the exchange that uses it is obsolete.
    const std::shared_ptr<AsyncEvent>& retired() const { return retired_; }

    void consume() { active_ = false; }
    void retire() {
        active_ = false;
        if (!retired_->isSet()) retired_->set();
    }

private:
    const std::int64_t generation_;
    bool active_ = true;
    std::shared_ptr<AsyncEvent> retired_ = std::make_shared<AsyncEvent>();
};

}  // namespace lumaris::app
