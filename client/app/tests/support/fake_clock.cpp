/*
 * Holds a wall time and an elapsed count, which advance() moves together, and an ordered map of
 * callbacks waiting for their deadline. startTimer() files a callback under its deadline and
 * returns a handle whose destruction takes it out again; advance() runs what falls due on the
 * caller's thread. Deadlines count in elapsed time, so setNow() does not shift them.
 */
#include "fake_clock.hpp"

namespace lumaris::app::testing {

// Pending callbacks by (deadline, start order); shared with the timer handles so that a handle
// that outlives the clock does no harm.
struct FakeClock::Timers {
    using Key = std::pair<std::chrono::milliseconds, std::uint64_t>;
    std::map<Key, std::function<void()>> pending;
    std::uint64_t started = 0;
};

namespace {

class FakeTimer final : public ClockTimer {
public:
    FakeTimer(std::weak_ptr<void> owner, std::function<void()> cancel)
        : owner_(std::move(owner)), cancel_(std::move(cancel)) {}
    ~FakeTimer() override {
        // The cancel callback holds a plain pointer to the timers, so it may run only while they
        // live. For a timer that has fired, the key is gone and erasing it does nothing.
        if (!owner_.expired()) cancel_();
    }

private:
    std::weak_ptr<void> owner_;
    std::function<void()> cancel_;
};

}  // namespace

FakeClock::FakeClock(QDateTime start) : wall_(std::move(start)), timers_(std::make_shared<Timers>()) {}

FakeClock::~FakeClock() = default;

QDateTime FakeClock::now() const {
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() const {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000) + elapsed_);
}

std::unique_ptr<ClockTimer> FakeClock::startTimer(std::chrono::milliseconds delay, std::function<void()> callback) {
    // A negative delay counts as zero. The start number keeps equal deadlines apart, in start
    // order: two 5 ms timers started first, at elapsed 10, get the keys (15, 0) and (15, 1).
    const Timers::Key key{elapsed_ + std::max(delay, std::chrono::milliseconds(0)), timers_->started++};
    timers_->pending.emplace(key, std::move(callback));
    Timers* timers = timers_.get();
    return std::make_unique<FakeTimer>(timers_, [timers, key] { timers->pending.erase(key); });
}

void FakeClock::advance(std::chrono::milliseconds step) {
    const auto target = elapsed_ + step;
    while (!timers_->pending.empty() && timers_->pending.begin()->first.first <= target) {
        // Taken out of the map before it runs, so the callback may change the map freely; a timer
        // it starts that falls due by the target still fires in this call. With timers at 3 and 8
        // ms, a step of 10 moves the time by 3, 5 and then 2.
        auto due = timers_->pending.extract(timers_->pending.begin());
        wall_ = wall_.addMSecs((due.key().first - elapsed_).count());
        elapsed_ = due.key().first;
        due.mapped()();
    }
    wall_ = wall_.addMSecs((target - elapsed_).count());
    elapsed_ = target;
}

void FakeClock::setNow(const QDateTime& wallTime) {
    wall_ = wallTime;
}

std::size_t FakeClock::pendingTimers() const {
    return timers_->pending.size();
}

}  // namespace lumaris::app::testing
