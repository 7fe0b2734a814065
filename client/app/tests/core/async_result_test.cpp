/*
 * Checks that the first settled value wins: waiters from before and after it all receive that
 * value, and a second settle is refused.
 */
#include "core/async_result.hpp"

#include <QString>

#include <gtest/gtest.h>

#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

TEST(AsyncResult, EveryWaiterGetsTheFirstSettledValue) {
    const auto result = std::make_shared<AsyncResult<QString>>();
    const testing::TaskProbe<QString> first(AsyncResult<QString>::wait(result));
    const testing::TaskProbe<QString> second(AsyncResult<QString>::wait(result));
    EXPECT_FALSE(first.settled());

    EXPECT_TRUE(result->settle(QStringLiteral("outcome")));
    EXPECT_FALSE(result->settle(QStringLiteral("later")));
    // This wait begins after settling, so it must finish at once with the stored value instead of
    // suspending for a signal already given.
    const testing::TaskProbe<QString> late(AsyncResult<QString>::wait(result));
    for (const auto* waiter : {&first, &second, &late}) {
        ASSERT_TRUE(waiter->settled());
        EXPECT_EQ(waiter->value(), QStringLiteral("outcome"));
    }
    EXPECT_EQ(result->value(), QStringLiteral("outcome"));
}

}  // namespace
}  // namespace lumaris::app
