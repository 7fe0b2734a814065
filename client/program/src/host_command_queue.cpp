#include "host_command_queue.hpp"

namespace lumaris::program {

HostCommandQueue::HostCommandQueue() : pool_(new QThreadPool) {
    pool_->setMaxThreadCount(1);
    pool_->setObjectName(QStringLiteral("com.kestrix.lumarisRemote.gamestream.host"));
}

HostCommandQueue::~HostCommandQueue() {
    if (!abandoned_) delete pool_;
}

void HostCommandQueue::dispatch(std::function<void()> work) {
    pool_->start(std::move(work));
}

bool HostCommandQueue::dispatchSync(std::function<void()> work, std::chrono::milliseconds limit) {
    pool_->start(std::move(work));
    // One thread takes the tasks in the order they came, so the queue is drained when `work` has run.
    if (pool_->waitForDone(static_cast<int>(limit.count()))) return true;
    abandoned_ = true;
    return false;
}

}  // namespace lumaris::program
