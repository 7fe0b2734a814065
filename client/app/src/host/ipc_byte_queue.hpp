#pragma once

#include <QByteArray>

#include <cstddef>
#include <deque>

namespace lumaris::app {

// Received bytes not yet parsed: the chunks as they arrived, shared rather than copied, and an
// offset into the first. Only what `take` returns is copied.
class IpcByteQueue {
public:
    std::size_t size() const { return total_; }
    bool empty() const { return total_ == 0; }

    // An empty chunk is ignored.
    void add(QByteArray chunk);
    // The first n bytes as one new array, consumed; std::out_of_range unless n <= size().
    QByteArray take(std::size_t n);
    // Consumes the first n bytes without copying them; std::out_of_range unless n <= size().
    void discard(std::size_t n);
    void clear();

private:
    void checkRange(std::size_t n) const;

    std::deque<QByteArray> chunks_;
    std::size_t offset_ = 0;
    std::size_t total_ = 0;
};

}  // namespace lumaris::app
