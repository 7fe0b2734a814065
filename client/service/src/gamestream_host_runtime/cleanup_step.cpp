/*
 * Turns a clean-up step that overran its limit into a log entry and a task-failed error of like
 * wording; it neither cancels the step nor waits for it.
 */
#include "gamestream_host_runtime/cleanup_step.hpp"

#include <fmt/format.h>

#include "native_log.hpp"

namespace lumaris::service {

PortableGameStreamRuntimeError cleanup_step_detail::abandon(const std::string& name, std::chrono::milliseconds limit) {
    log::error("lumaris_service::gamestream_host_runtime",
               "Portable GameStream cleanup step {} did not end within {} ms; abandoned", name, limit.count());
    return PortableGameStreamRuntimeError::task_failed(fmt::format("{} did not end within {} ms", name, limit.count()));
}

}  // namespace lumaris::service
