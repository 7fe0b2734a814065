/*
 * Offers one formatting helper per severity, all passing through emit(), which asks the filter
 * first and formats only when the record will be wanted. The finished text then goes to write(),
 * the non-template end of the path.
 */
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "log_filter.hpp"

// The library's one log output: structured lines on standard output, installed once per
// process. Until it is installed, every record is dropped.
namespace lumaris::service::log {

struct OutputOptions {
    bool colour = true;
    std::string directives;  // filter directives; empty admits errors only
};

// AlreadyInstalled means the options of this call were ignored, not that output is unavailable.
enum class InstallResult { Installed, AlreadyInstalled };

InstallResult install_stdout(const OutputOptions& options);

bool enabled(Level level, std::string_view target);
// Takes finished text and applies the filter itself, so braces in the message are not interpreted.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    // A filtered record costs no formatting, yet its arguments have already been evaluated by the
    // caller, so expensive ones deserve an enabled() test first.
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// The format string is typed on the arguments, which lets fmt reject a mismatch at compile time.
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace lumaris::service::log
