#pragma once

#include <QThreadPool>

#include <memory>
#include <semaphore>
#include <utility>

namespace lumaris::app::testing {

// Every thread of Qt's global pool held until released, or until this goes: whatever the pool
// runs meanwhile (a download's disk writes) waits. Qt's raster painting draws with the same
// threads, so nothing may be painted while they are held.
class HeldThreadPool {
public:
    HeldThreadPool() {
        for (int n = 0; n < threads_; ++n)
            QThreadPool::globalInstance()->start([released = released_] { released->acquire(); });
    }
    ~HeldThreadPool() { release(); }
    HeldThreadPool(const HeldThreadPool&) = delete;
    HeldThreadPool& operator=(const HeldThreadPool&) = delete;

    void release() { released_->release(std::exchange(threads_, 0)); }

private:
    int threads_ = QThreadPool::globalInstance()->maxThreadCount();
    // The threads may wake after this is gone.
    std::shared_ptr<std::counting_semaphore<>> released_ = std::make_shared<std::counting_semaphore<>>(0);
};

}  // namespace lumaris::app::testing
