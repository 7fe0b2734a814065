/*
 * Carries byte messages between the two sides of an engine by queuing tasks on the main thread's
 * event loop. A sent message becomes a task that looks up the other side's handler and passes it a
 * BinaryReply, whose answer travels back as a second task. Messengers, replies and tasks share one
 * core; once EngineMessenger has emptied it, posting does nothing.
 */
#include "engine/binary_messenger.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace lumaris::engine {

namespace detail {

// Held by shared pointer, so it outlives the engine for as long as a handle or reply remains. The
// mutex guards both the loop pointer and the handler tables.
struct MessengerCore {
    using Handler = std::shared_ptr<const BinaryMessenger::MessageHandler>;
    using HandlerTable = std::unordered_map<std::string, Handler>;

    // Queues `task` on the main thread's event loop; false once the engine is gone. Posting
    // under the lock keeps the loop object alive until the event is queued.
    template <typename Task>
    bool post(Task task) {
        std::scoped_lock lock(mutex);
        if (loop == nullptr) return false;
        return QMetaObject::invokeMethod(loop, std::move(task), Qt::QueuedConnection);
    }

    Handler handler(int side, const std::string& channel) {
        std::scoped_lock lock(mutex);
        auto found = handlers[side].find(channel);
        // Returns a shared copy, so a handler that replaces or removes itself stays alive until
        // its call ends.
        return found != handlers[side].end() ? found->second : nullptr;
    }

    std::mutex mutex;
    QObject* loop = nullptr;
    std::array<HandlerTable, 2> handlers;
};

}  // namespace detail

BinaryReply::BinaryReply(std::shared_ptr<detail::MessengerCore> core, std::function<void(Message)> onReply)
    : core_(std::move(core)), onReply_(std::move(onReply)) {}

BinaryReply& BinaryReply::operator=(BinaryReply&& other) noexcept {
    if (this != &other) {
        // The reply being overwritten still owes an answer, so it gives the empty one first.
        if (core_) send({});
        core_ = std::move(other.core_);
        onReply_ = std::move(other.onReply_);
    }
    return *this;
}

BinaryReply::~BinaryReply() {
    if (core_) send({});
}

void BinaryReply::send(Message reply) {
    // Clearing the core marks the reply as used: a second send, or the destructor, then does
    // nothing.
    auto core = std::exchange(core_, nullptr);
    if (!core || !onReply_) return;
    core->post([onReply = std::move(onReply_), reply = std::move(reply)]() mutable { onReply(std::move(reply)); });
}

void BinaryMessenger::send(std::string channel, Message message, ReplyCallback onReply) const {
    const int receiver = 1 - side_;
    core_->post([core = core_, receiver, channel = std::move(channel), message = std::move(message),
                 onReply = std::move(onReply)]() mutable {
        BinaryReply reply(core, std::move(onReply));
        // The handler is looked up on delivery, not on sending. Without one, `reply` is destroyed
        // unanswered and so sends the empty answer.
        if (auto handler = core->handler(receiver, channel)) (*handler)(std::move(message), std::move(reply));
    });
}

void BinaryMessenger::setMessageHandler(std::string channel, MessageHandler handler) const {
    // Declared before the lock so that the old handler is destroyed after unlocking; its
    // destructor may send, which takes the same mutex.
    detail::MessengerCore::Handler previous;
    std::scoped_lock lock(core_->mutex);
    auto& table = core_->handlers[side_];
    if (auto found = table.find(channel); found != table.end()) previous = std::move(found->second);
    if (handler) {
        table.insert_or_assign(std::move(channel), std::make_shared<const MessageHandler>(std::move(handler)));
    } else {
        table.erase(channel);
    }
}

EngineMessenger::EngineMessenger() : core_(std::make_shared<detail::MessengerCore>()) {
    Q_ASSERT(QCoreApplication::instance() != nullptr &&
             QThread::currentThread() == QCoreApplication::instance()->thread());
    core_->loop = new QObject();
}

EngineMessenger::~EngineMessenger() {
    QObject* loop = nullptr;
    std::array<detail::MessengerCore::HandlerTable, 2> handlers;
    {
        std::scoped_lock lock(core_->mutex);
        loop = std::exchange(core_->loop, nullptr);
        std::swap(handlers, core_->handlers);
    }
    // Handlers often own plugins whose destructors send or reply: they must run unlocked.
    delete loop;
    handlers = {};
}

}  // namespace lumaris::engine
