/*
 * Feeds the first line of the input to the log filter parser and asks the resulting filter about
 * the rest, taken as a target; the answers are discarded, so a finding is a crash or a sanitizer
 * report.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log_filter.hpp"

using lumaris::service::log::Level;
using lumaris::service::log::LogFilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\n');
    const auto parsed = LogFilter::parse(text.substr(0, split));
    // Without a newline the whole input is directives and the target is empty.
    const auto target = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
    for (auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        (void)parsed.filter.enabled(level, target);
    }
    return 0;
}
