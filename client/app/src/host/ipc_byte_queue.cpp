/*
 * Keeps received bytes as a queue of whole chunks and hands them out in any split: `take` copies a
 * piece from the first chunk and lets `discard` move `offset_` or drop the chunk.
 */
#include "host/ipc_byte_queue.hpp"

#include <algorithm>
#include <stdexcept>

namespace lumaris::app {

void IpcByteQueue::add(QByteArray chunk) {
    if (chunk.isEmpty()) return;
    total_ += static_cast<std::size_t>(chunk.size());
    chunks_.push_back(std::move(chunk));
}

QByteArray IpcByteQueue::take(std::size_t n) {
    checkRange(n);
    QByteArray taken;
    taken.reserve(static_cast<qsizetype>(n));
    while (static_cast<std::size_t>(taken.size()) < n) {
        // Fetched anew on each pass, because `discard` may pop the chunk.
        const QByteArray& first = chunks_.front();
        const std::size_t available = static_cast<std::size_t>(first.size()) - offset_;
        const std::size_t part = std::min(available, n - static_cast<std::size_t>(taken.size()));
        taken.append(first.constData() + offset_, static_cast<qsizetype>(part));
        discard(part);
    }
    return taken;
}

void IpcByteQueue::discard(std::size_t n) {
    checkRange(n);
    total_ -= n;
    // With chunks of 3 and 5 bytes, discarding 4 drops the first and leaves `offset_` at 1 and
    // `total_` at 4.
    while (n > 0) {
        const std::size_t available = static_cast<std::size_t>(chunks_.front().size()) - offset_;
        if (n < available) {
            offset_ += n;
            return;
        }
        n -= available;
        chunks_.pop_front();
        offset_ = 0;
    }
}

void IpcByteQueue::clear() {
    chunks_.clear();
    offset_ = 0;
    total_ = 0;
}

void IpcByteQueue::checkRange(std::size_t n) const {
    if (n > total_) throw std::out_of_range("IpcByteQueue: more bytes asked for than are queued");
}

}  // namespace lumaris::app
