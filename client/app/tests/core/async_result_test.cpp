#include <gtest/gtest.h>

#include <QString>

#include "core/async_result.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using testing::TaskProbe;

TEST(AsyncResult, EveryWaiterGetsTheWholeValueAndOnlyTheFirstSettleCounts) {
    const auto result = std::make_shared<AsyncResult<QString>>();
    TaskProbe<QString> first(AsyncResult<QString>::wait(result));
    TaskProbe<QString> second(AsyncResult<QString>::wait(result));
    EXPECT_FALSE(first.settled());

    EXPECT_TRUE(result->settle(QStringLiteral("started")));
    EXPECT_FALSE(result->settle(QStringLiteral("later")));
    EXPECT_EQ(first.value(), QStringLiteral("started"));
    EXPECT_EQ(second.value(), QStringLiteral("started"));
    TaskProbe<QString> late(AsyncResult<QString>::wait(result));
    EXPECT_EQ(late.value(), QStringLiteral("started"));
    EXPECT_EQ(result->value(), QStringLiteral("started"));
}

}  // namespace
}  // namespace lumaris::app
