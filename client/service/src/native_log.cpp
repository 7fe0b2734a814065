/*
 * Writes log records to standard output through one process-wide subscriber that pairs a filter
 * with an spdlog sink. Installation builds both completely and then publishes them through an
 * atomic pointer, so writers on any thread read them without taking the install mutex. Records go
 * straight to the sink, with no spdlog logger between, which leaves the subscriber's filter as the
 * one that decides what is printed.
 */
#include "native_log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace lumaris::service::log {
namespace {

// Reached only through a pointer to const once published, so the filter needs no lock of its own.
struct Subscriber {
    LogFilter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Set once, never freed: records may be written from any thread until the process ends.
std::atomic<const Subscriber*> g_subscriber{nullptr};
// Serialises installers only, so that two concurrent calls cannot both find the pointer null.
std::mutex g_install_mutex;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        // Covers spdlog's critical and off as well, for which Level has no matching record
        // severity.
        default: return Level::Error;
    }
}

// Prints the level as "INFO", "WARN", "ERROR" rather than the library's lower-case names.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto name = level_name(from_spdlog(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag has no state, so a fresh object is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be registered before set_pattern, which compiles the pattern and would not
    // recognise "%*" otherwise.
    formatter->add_flag<LevelFlag>('*');
    // The literal Z is right only because the formatter was built with UTC time. "%^" and "%$"
    // limit the colour to the level, and "%n" prints the record's logger name, which write() fills
    // with the target, giving "WARN lumaris_service::gamestream: text" after the time.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

}  // namespace

// The first successful call decides colour and filter for the life of the process; later calls
// change nothing and report AlreadyInstalled.
InstallResult install_stdout(const OutputOptions& options) {
    std::lock_guard lock(g_install_mutex);
    if (g_subscriber.load() != nullptr) return InstallResult::AlreadyInstalled;

    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        options.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(make_formatter());
    // Lets every level through the sink, leaving the choice to LogFilter.
    sink->set_level(spdlog::level::trace);

    auto parsed = LogFilter::parse(options.directives);
    for (const auto& item : parsed.rejected_items) {
        // Goes to stderr directly, since no subscriber is published yet to carry a warning.
        std::fprintf(stderr, "ignoring invalid log filter directive '%s'\n", item.c_str());
    }
    // Publishing comes last: the store pairs with the acquire loads below, so a thread that sees
    // the pointer also sees a finished filter and sink.
    g_subscriber.store(new Subscriber{std::move(parsed.filter), std::move(sink)});
    return InstallResult::Installed;
}

bool enabled(Level level, std::string_view target) {
    const auto* subscriber = g_subscriber.load(std::memory_order_acquire);
    return subscriber != nullptr && subscriber->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto* subscriber = g_subscriber.load(std::memory_order_acquire);
    // Filters again because write() can be called directly, without emit()'s earlier test.
    if (subscriber == nullptr || !subscriber->filter.enabled(level, target)) return;
    // The record only views the target and message, which is enough because it is logged before
    // this call returns.
    spdlog::details::log_msg record(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                    to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    subscriber->sink->log(record);
    // Flushing each record keeps lines from waiting in the output buffer, at the cost of a flush
    // per record.
    subscriber->sink->flush();
}

}  // namespace lumaris::service::log
