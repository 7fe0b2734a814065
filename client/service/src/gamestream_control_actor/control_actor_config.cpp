/*
 * Checks the actor's settings against fixed bounds and writes durations as short text. Neither
 * function keeps state; the check stops at the first setting out of bounds, and the text uses the
 * largest unit that the duration fills at least once.
 */
#include "gamestream_control_actor/control_actor_config.hpp"

#include <fmt/format.h>

#include <string>

namespace lumaris::service {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxCommandCapacity = 1024;
constexpr std::uint64_t kControlActorConfigReplayWindow = 64;

// Zero and negative durations fail, and the limit itself passes: with 30s, exactly 30s is accepted
// and 30s plus 1ns is not.
bool within(std::chrono::nanoseconds duration, std::chrono::nanoseconds limit) {
    return duration > 0ns && duration <= limit;
}

// A whole number of `unit`s, or the value with the decimals it needs.
std::string in_unit(std::chrono::nanoseconds duration, std::chrono::nanoseconds unit, std::string_view suffix) {
    const auto whole = duration.count() / unit.count();
    auto fraction = duration.count() % unit.count();
    if (fraction == 0) return fmt::format("{}{}", whole, suffix);
    int digits = 0;
    // Counts the decimal places of the unit, 9 for a second and 6 for a millisecond, which holds
    // because the units are powers of ten.
    for (auto scale = unit.count(); scale > 1; scale /= 10) ++digits;
    // Padding keeps the leading zeros: 1.05s leaves a fraction of 50000000, padded to 050000000
    // and trimmed to "05". Without it the text would read "1.5s".
    auto decimals = fmt::format("{:0{}}", fraction, digits);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    return fmt::format("{}.{}{}", whole, decimals, suffix);
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole program.
std::expected<void, std::string_view> validate_control_actor_config(
    const PortableGameStreamControlActorConfig& config) {
    if (config.command_capacity < 1 || config.command_capacity > kMaxCommandCapacity) {
        return std::unexpected("command capacity is outside the bounded range");
    }
    if (config.response_cache_capacity != kControlActorConfigReplayWindow) {
        return std::unexpected("response cache must cover the complete replay window");
    }
    if (!within(config.terminated_tombstone_lifetime, 30s)) {
        return std::unexpected("terminated tombstone lifetime is outside the bounded range");
    }
    if (!within(config.actor_operation_timeout, 30s)) {
        return std::unexpected("actor operation timeout is outside the bounded range");
    }
    if (!within(config.session_lease_timeout, 300s)) {
        return std::unexpected("session lease timeout is outside the bounded range");
    }
    return {};
}

// Nothing is rounded up to the next unit: 999999999ns gives "999.999999ms". Zero and negative
// durations fall through to nanoseconds.
std::string duration_text(std::chrono::nanoseconds duration) {
    if (duration >= 1s) return in_unit(duration, 1s, "s");
    if (duration >= 1ms) return in_unit(duration, 1ms, "ms");
    if (duration >= 1us) return in_unit(duration, 1us, "µs");
    return in_unit(duration, 1ns, "ns");
}

}  // namespace lumaris::service
