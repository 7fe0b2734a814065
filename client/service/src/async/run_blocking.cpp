/*
 * Turns a stored exception into text by rethrowing it, since an exception_ptr cannot be read
 * directly; a null one gets a fixed text.
 */
#include "async/run_blocking.hpp"

#include <exception>

namespace lumaris::service {

std::string describe_task_failure(const std::exception_ptr& failure) {
    if (!failure) return "task ended without a result";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "task failed with an unknown exception";
    }
}

}  // namespace lumaris::service
