#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace lumaris::service {

namespace shutdown_detail {
struct State;
struct Subscription;
}  // namespace shutdown_detail

class ShutdownReceiver;

// The owning side of a host's boolean shutdown signal. Every `send` wakes every receiver, even
// when the value does not change; destroying the sender counts as a shutdown for them.
class ShutdownSender {
public:
    ShutdownSender();
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&&) noexcept;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender();

    void send(bool shutdown);
    // A receiver whose waits complete on `executor`.
    ShutdownReceiver subscribe(const boost::asio::any_io_executor& executor) const;

private:
    void close();

    std::shared_ptr<shutdown_detail::State> state_;
};

// A task's view of the shutdown signal. Safe to wait on from one task at a time; like any
// object bound to an executor, it must go before that executor's execution context.
class ShutdownReceiver {
public:
    // Completes after the next `send`, or at once when there was a send since the last wait or
    // when the sender is gone.
    boost::asio::awaitable<void> changed();
    // True once shutdown was sent or the sender is gone.
    bool shutdown_requested() const;

private:
    friend class ShutdownSender;
    explicit ShutdownReceiver(std::shared_ptr<shutdown_detail::Subscription> subscription)
        : subscription_(std::move(subscription)) {}

    std::shared_ptr<shutdown_detail::Subscription> subscription_;
};

}  // namespace lumaris::service
