#pragma once

namespace lumaris::app {

// How many reconnect attempts one recovery may make.
class WebRtcReconnectAttemptBudget {
public:
    static constexpr int kMaximumAttempts = 6;

    void beginRecovery() { made_ = 0; }
    // Counts one attempt; false once the budget is spent.
    bool claimAttempt() {
        if (made_ >= kMaximumAttempts) return false;
        ++made_;
        return true;
    }
    int attemptsMade() const { return made_; }

private:
    int made_ = 0;
};

}  // namespace lumaris::app
