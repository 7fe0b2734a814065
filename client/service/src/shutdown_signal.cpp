/*
 * Broadcasts a shutdown flag from one sender to any number of receivers. Both sides share a
 * mutex-guarded state, and each receiver adds its own wake-up object, which the sender notifies on
 * every change. A wake-up carries no value, so receivers wait for a change and then read the flag;
 * a vanished sender counts as shutdown.
 */
#include "shutdown_signal.hpp"

#include <boost/system/system_error.hpp>

#include <mutex>
#include <vector>

#include "async/async_wakeup.hpp"

namespace lumaris::service {

namespace shutdown_detail {

struct State {
    std::mutex mutex;
    bool shutdown = false;
    bool sender_alive = true;
    // Weak, so the sender does not keep dropped receivers alive.
    std::vector<std::weak_ptr<AsyncWakeup>> receivers;
};

struct Subscription {
    std::shared_ptr<State> state;
    std::shared_ptr<AsyncWakeup> wakeup;
};

}  // namespace shutdown_detail

ShutdownSender::ShutdownSender() : state_(std::make_shared<shutdown_detail::State>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        // Receivers of the replaced state are told that their sender is gone before it is let go.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    close();
}

void ShutdownSender::close() {
    // A moved-from sender has no state and nothing to announce.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    for (const auto& receiver : state_->receivers) {
        if (const auto wakeup = receiver.lock()) wakeup->notify();
    }
    state_->receivers.clear();
}

void ShutdownSender::send(bool shutdown) {
    std::lock_guard lock(state_->mutex);
    state_->shutdown = shutdown;
    // Notifies live receivers and drops expired ones in the same pass. Even send(false) wakes
    // them.
    std::erase_if(state_->receivers, [](const std::weak_ptr<AsyncWakeup>& receiver) {
        const auto wakeup = receiver.lock();
        if (wakeup) wakeup->notify();
        return !wakeup;
    });
}

ShutdownReceiver ShutdownSender::subscribe(const boost::asio::any_io_executor& executor) const {
    auto wakeup = std::make_shared<AsyncWakeup>(executor);
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex close() takes, so a receiver is either registered in time to be
    // notified or woken right here.
    if (state_->sender_alive) {
        state_->receivers.push_back(wakeup);
    } else {
        wakeup->notify();
    }
    return ShutdownReceiver(std::make_shared<shutdown_detail::Subscription>(state_, std::move(wakeup)));
}

boost::asio::awaitable<void> ShutdownReceiver::changed() {
    // A wake-up that came while an earlier wait was being cancelled is kept for this one.
    try {
        co_await subscription_->wakeup->wait();
    } catch (const boost::system::system_error&) {
        // Cancelled: the caller stops waiting either way.
    }
}

bool ShutdownReceiver::shutdown_requested() const {
    std::lock_guard lock(subscription_->state->mutex);
    // A destroyed sender can never signal again, so its absence reads as a request to stop.
    return subscription_->state->shutdown || !subscription_->state->sender_alive;
}

}  // namespace lumaris::service
