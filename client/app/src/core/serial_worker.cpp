#include "core/serial_worker.hpp"

#include <QObject>
#include <QThreadPool>

#include <deque>
#include <mutex>
#include <utility>

namespace lumaris::app {

struct SerialWorker::Queue {
    struct Job {
        std::function<void()> work;
        std::function<void()> then;
    };

    Queue() : mailbox(new QObject) {}
    // Follow-ups already posted reach the mailbox before its deletion does.
    ~Queue() { mailbox->deleteLater(); }

    // On a pool thread: runs the jobs until none is left.
    void drain() {
        for (;;) {
            Job job;
            {
                const std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    draining = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job.work();
            if (job.then) QMetaObject::invokeMethod(mailbox, std::move(job.then), Qt::QueuedConnection);
        }
    }

    // Lives on the thread that made the worker; its queued calls run there.
    QObject* mailbox;
    std::mutex mutex;
    std::deque<Job> jobs;
    bool draining = false;
};

SerialWorker::SerialWorker() : queue_(std::make_shared<Queue>()) {}

SerialWorker::~SerialWorker() = default;

void SerialWorker::run(std::function<void()> job, std::function<void()> then) {
    bool start = false;
    {
        const std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back({std::move(job), std::move(then)});
        start = !std::exchange(queue_->draining, true);
    }
    if (start) QThreadPool::globalInstance()->start([queue = queue_] { queue->drain(); });
}

}  // namespace lumaris::app
