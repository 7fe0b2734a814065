/*
 * Checks that the journal, bounded both in number of entries and in total bytes, drops its oldest
 * entries first and counts afresh after being cleared.
 */
#include "bounded_journal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumaris::dev_service {
namespace {

TEST(BoundedJournal, DropsTheOldestPastEitherBound) {
    struct Case {
        const char* name;
        std::size_t maxEntries;
        qsizetype maxBytes;
        std::vector<qsizetype> sizes;  // entry i has the value i
        std::vector<int> kept;
    };
    // With a bound of 25 bytes, three entries of 10 make 30, so entry 0 goes and 20 remain. In the
    // last row entry 0 goes as well, but the newest entry stays although its 40 bytes alone exceed
    // the bound.
    const Case cases[] = {
        {"within both", 3, 100, {10, 10, 10}, {0, 1, 2}},
        {"one entry too many", 3, 100, {10, 10, 10, 10}, {1, 2, 3}},
        {"bytes over", 10, 25, {10, 10, 10}, {1, 2}},
        {"bytes exactly at the bound", 10, 30, {10, 10, 10}, {0, 1, 2}},
        {"one entry bigger than the bound is kept alone", 10, 25, {10, 40}, {1}},
    };
    for (const Case& c : cases) {
        BoundedJournal<int> journal(c.maxEntries, c.maxBytes);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) journal.append(static_cast<int>(i), c.sizes[i]);
        std::vector<int> kept;
        journal.forEach([&](int entry) { kept.push_back(entry); });
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(BoundedJournal, StartsCountingAgainWhenCleared) {
    BoundedJournal<int> journal(2, 20);
    journal.append(0, 20);
    // Clearing must reset the byte total too. If the 20 bytes still counted, the two later entries
    // would bring it to 40 and entry 1 would be dropped.
    journal.clear();
    journal.append(1, 10);
    journal.append(2, 10);
    std::vector<int> kept;
    journal.forEach([&](int entry) { kept.push_back(entry); });
    EXPECT_EQ(kept, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace lumaris::dev_service
