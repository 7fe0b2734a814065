/*
 * Pauses a sender until a channel's send buffer has emptied far enough, reading the channel
 * through two callbacks; a buffer that is already low enough returns at once, without a look at
 * `cancelled`.
 */
#include "host/host_file_drain.hpp"

#include <algorithm>

#include "host/host_event_wait.hpp"

namespace lumaris::app {

QCoro::Task<HostFileResult<void>> drainHostFileChannel(Clock& clock, HostFileDrainChannel channel,
                                                       std::uint64_t threshold, std::shared_ptr<AsyncEvent> cancelled) {
    std::uint64_t last = channel.bufferedAmount();
    std::uint64_t lowest = last;
    auto progressAt = clock.steadyNow();
    while (lowest > threshold) {
        if (cancelled->isSet()) co_return std::unexpected(hostFileError(HostFileErrorCode::TransferCancelled));
        if (!channel.isOpen()) co_return std::unexpected(hostFileError(HostFileErrorCode::ChannelDisconnected));
        co_await awaitEventWithin(clock, cancelled, kFileDrainPollInterval);
        const std::uint64_t amount = channel.bufferedAmount();
        // Compares with the reading before, not with the lowest: after 3, 5 and 4 MiB the step
        // from 5 to 4 restarts the stall clock although 3 was seen earlier.
        if (amount < last) {
            progressAt = clock.steadyNow();
        } else if (clock.steadyNow() - progressAt > kFileDrainStallLimit) {
            co_return std::unexpected(hostFileError(HostFileErrorCode::ChannelStalled));
        }
        lowest = std::min(lowest, amount);
        last = amount;
    }
    co_return HostFileResult<void>{};
}

}  // namespace lumaris::app
