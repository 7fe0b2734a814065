#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "gamestream/gamestream_quality_messages.hpp"

namespace lumaris::app {

// Only the newest manual quality change is applied: each change takes a token, and an answer
// counts only while its token is still the newest. A pending token pauses the adaptive loops.
class GameStreamManualQualityCommitGate {
public:
    int issue() {
        pending_ = ++counter_;
        return counter_;
    }
    // Drops the pending token when it is `token` (a change that sent nothing).
    void abandon(int token) {
        if (counter_ == token) pending_.reset();
    }
    // False for a superseded token; otherwise the change is over and `apply` runs when acknowledged.
    bool commitIfLatest(int token, bool acknowledged, const std::function<void()>& apply) {
        if (token != counter_) return false;
        pending_.reset();
        if (!acknowledged) return false;
        apply();
        return true;
    }
    // Answers still on their way find their tokens superseded.
    void clear() {
        ++counter_;
        pending_.reset();
    }
    bool isPending() const { return pending_.has_value(); }

private:
    int counter_ = 0;
    std::optional<int> pending_;
};

// Quality commits are taken in sequence order: a commit older than the last one taken is refused.
class GameStreamQualityCommitSequenceGate {
public:
    bool accept(std::uint32_t sequence) {
        if (last_ && sequence != *last_ && !isNewerGameStreamSequence(sequence, *last_)) return false;
        last_ = sequence;
        return true;
    }
    void clear() { last_.reset(); }

private:
    std::optional<std::uint32_t> last_;
};

}  // namespace lumaris::app
