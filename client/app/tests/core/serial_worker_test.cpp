/*
 * Hands jobs to a SerialWorker and checks the thread and the order in which jobs and follow-ups
 * run. Follow-ups come back to the thread that runs the test, so each test has to wait through
 * waitUntil or waitWithin before it can judge the outcome.
 */
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include "await_task.hpp"
#include "core/serial_worker.hpp"

// Blocking jobs away from the UI thread, in order, with their follow-ups back on it.
namespace lumaris::app {
namespace {

using testing::waitUntil;
using testing::waitWithin;

TEST(SerialWorkerTest, JobsRunInOrderAwayFromThisThreadAndTheirFollowUpsComeBackToIt) {
    SerialWorker worker;
    QThread* const self = QThread::currentThread();
    // Jobs fill this vector without a lock: they run one at a time, and it is read only after the
    // last follow-up has arrived.
    std::vector<int> ran;
    std::vector<int> followed;
    std::atomic<bool> onThisThread = false;
    for (int i = 0; i < 50; ++i) {
        worker.run(
            [&, i] {
                if (QThread::currentThread() == self) onThisThread = true;
                ran.push_back(i);
            },
            [&, i] {
                EXPECT_EQ(QThread::currentThread(), self);
                followed.push_back(i);
            });
    }
    ASSERT_TRUE(waitUntil([&] { return followed.size() == 50; }));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(followed, expected);
    EXPECT_FALSE(onThisThread);
    EXPECT_EQ(waitWithin(worker.result<int>([] { return 42; })), 42);
}

TEST(SerialWorkerTest, WhatWasGivenStillRunsAndFollowsUpAfterTheWorkerIsGone) {
    bool followed = false;
    // Keeps the first job blocked until the worker's scope has ended. A destructor that waited for
    // its jobs would therefore hang here.
    std::atomic<bool> release = false;
    {
        SerialWorker worker;
        worker.run([&] {
            while (!release) QThread::msleep(1);
        });
        worker.run([] {}, [&] { followed = true; });
    }
    release = true;
    EXPECT_TRUE(waitUntil([&] { return followed; }));
}

}  // namespace
}  // namespace lumaris::app
