#include "shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace lumaris::service {

namespace shutdown_detail {

// One pending wake-up at most: several sends before a wait fold into one.
using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct State {
    std::mutex mutex;
    bool shutdown = false;
    bool sender_alive = true;
    std::vector<std::weak_ptr<Notifier>> receivers;
};

struct Subscription {
    std::shared_ptr<State> state;
    std::shared_ptr<Notifier> notifier;
};

}  // namespace shutdown_detail

using shutdown_detail::Notifier;

ShutdownSender::ShutdownSender() : state_(std::make_shared<shutdown_detail::State>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    close();
}

void ShutdownSender::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    for (const auto& receiver : state_->receivers) {
        if (const auto notifier = receiver.lock()) notifier->close();
    }
    state_->receivers.clear();
}

void ShutdownSender::send(bool shutdown) {
    std::lock_guard lock(state_->mutex);
    state_->shutdown = shutdown;
    std::erase_if(state_->receivers, [](const std::weak_ptr<Notifier>& receiver) {
        const auto notifier = receiver.lock();
        if (notifier) notifier->try_send(boost::system::error_code{});
        return !notifier;
    });
}

ShutdownReceiver ShutdownSender::subscribe(const boost::asio::any_io_executor& executor) const {
    auto notifier = std::make_shared<Notifier>(executor, 1);
    std::lock_guard lock(state_->mutex);
    if (state_->sender_alive) {
        state_->receivers.push_back(notifier);
    } else {
        notifier->close();
    }
    return ShutdownReceiver(std::make_shared<shutdown_detail::Subscription>(state_, std::move(notifier)));
}

boost::asio::awaitable<void> ShutdownReceiver::changed() {
    // A closed channel answers at once with an error: the sender is gone.
    co_await subscription_->notifier->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

bool ShutdownReceiver::shutdown_requested() const {
    std::lock_guard lock(subscription_->state->mutex);
    return subscription_->state->shutdown || !subscription_->state->sender_alive;
}

}  // namespace lumaris::service
