#pragma once

#include <QtGlobal>

#include <cstddef>
#include <deque>

namespace lumaris::dev_service {

// Entries in arrival order for tests to read; the oldest are dropped once there are more than
// `maxEntries` or their sizes add up to more than `maxBytes`, so a long run cannot grow it
// without bound. The newest entry is always kept.
template <typename Entry>
class BoundedJournal {
public:
    BoundedJournal(std::size_t maxEntries, qsizetype maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

    void append(Entry entry, qsizetype bytes) {
        entries_.push_back({std::move(entry), bytes});
        bytes_ += bytes;
        while (entries_.size() > maxEntries_ || (bytes_ > maxBytes_ && entries_.size() > 1)) {
            bytes_ -= entries_.front().bytes;
            entries_.pop_front();
        }
    }

    void clear() {
        entries_.clear();
        bytes_ = 0;
    }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (const Sized& sized : entries_) visit(sized.entry);
    }

private:
    struct Sized {
        Entry entry;
        qsizetype bytes = 0;
    };

    std::size_t maxEntries_;
    qsizetype maxBytes_;
    std::deque<Sized> entries_;
    qsizetype bytes_ = 0;
};

}  // namespace lumaris::dev_service
