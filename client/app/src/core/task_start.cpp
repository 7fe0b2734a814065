/*
 * Turns captured exceptions into log text or into tasks that have already failed.
 */
#include "core/task_start.hpp"

namespace lumaris::app {

QString describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QCoro::Task<> failedTask(std::exception_ptr error) {
    std::rethrow_exception(error);
    // Never reached, but it makes this function a coroutine, so the exception is stored in the
    // task instead of reaching the caller.
    co_return;
}

}  // namespace lumaris::app
