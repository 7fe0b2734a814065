#pragma once

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/async_event.hpp"
#include "core/clock.hpp"
#include "host/host_file_error.hpp"

namespace lumaris::app {

inline constexpr std::chrono::milliseconds kFileDrainPollInterval{5};
inline constexpr std::chrono::seconds kFileDrainStallLimit{120};

// What a drain reads of the channel it waits for.
struct HostFileDrainChannel {
    std::function<std::uint64_t()> bufferedAmount;
    std::function<bool()> isOpen;
};

// Waits, polling every 5 ms on `clock`, until the channel's send buffer has been seen at or below
// `threshold`. Several downloads share the buffer, so it may rise between polls: every fall from
// one reading to the next counts as progress, and only 120 s without any fails the wait. Fails
// at once when `cancelled` is set or the channel closes.
QCoro::Task<HostFileResult<void>> drainHostFileChannel(Clock& clock, HostFileDrainChannel channel,
                                                       std::uint64_t threshold, std::shared_ptr<AsyncEvent> cancelled);

}  // namespace lumaris::app
