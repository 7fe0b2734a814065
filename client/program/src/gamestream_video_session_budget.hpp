#pragma once

#include <mutex>

namespace lumaris::program {

// The decompression sessions that the process's video decoders have made and not yet
// invalidated, at most 8, retired ones included. One per process. Any thread.
class GameStreamVideoSessionBudget {
public:
    static constexpr int kMaxLiveSessions = 8;

    // Takes a slot; false when all are taken.
    bool tryAcquire();
    void release();
    int liveSessions() const;

private:
    mutable std::mutex lock_;
    int liveSessions_ = 0;
};

}  // namespace lumaris::program
