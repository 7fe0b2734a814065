// A test program that outlasts its time limit is killed by CTest with no word of where it stood.
// Shortly before that limit (LUMARIS_TEST_TIME_LIMIT, in seconds, set by the CTest entry), this
// prints the running test and the stack of every thread (through gdb, when the machine has it) and
// aborts, so that a hang in a run nobody watches can be read afterwards.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr auto kReportAhead = std::chrono::seconds(20);

std::optional<std::chrono::seconds> timeLimit() {
    const char* text = std::getenv("LUMARIS_TEST_TIME_LIMIT");
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || std::chrono::seconds(seconds) <= kReportAhead) return std::nullopt;
    return std::chrono::seconds(seconds);
}

void printThreadStacks() {
    // Lets gdb, a child of this process, attach where Yama allows only ancestors to trace.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // gdb writes to this program's own standard error: a pipe back into this process would
    // fill up while gdb holds every thread of it, the reading one included.
    // One line a frame, and the main thread first: a log that keeps only the head and the tail
    // of a long report still shows where the test itself stood.
    const std::string command = "gdb -nx -batch -p " + std::to_string(getpid()) +
                                " -ex 'set print frame-arguments none' -ex 'set print frame-info short-location'"
                                " -ex 'thread 1' -ex 'bt' -ex 'thread apply all bt' </dev/null 1>&2";
    if (std::system(command.c_str()) != 0) std::fputs("(no stacks: gdb could not run)\n", stderr);
}

void reportHang(std::chrono::seconds limit) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "\n%s is still running %lld s into its program's %lld-s limit; its threads:\n",
                 test != nullptr ? (std::string(test->test_suite_name()) + '.' + test->name()).c_str()
                                 : "The test program",
                 static_cast<long long>((limit - kReportAhead).count()), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    printThreadStacks();
    std::fflush(stderr);
    std::abort();
}

class HangWatch {
public:
    HangWatch() {
        const auto limit = timeLimit();
        if (!limit) return;
        const auto deadline = std::chrono::steady_clock::now() + *limit - kReportAhead;
        // Ends early, and quietly, when the program exits before the deadline.
        watcher_ = std::jthread([this, limit = *limit, deadline](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            ended_.wait_until(lock, stop, deadline, [] { return false; });
            if (!stop.stop_requested()) reportHang(limit);
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ended_;
    std::jthread watcher_;
};

const HangWatch hangWatch;

}  // namespace
