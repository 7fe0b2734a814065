#pragma once

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>

#include "data_channel.hpp"
#include "host/host_file_state.hpp"

namespace lumaris::app {

// Flow control of a download: the buffer is looked at after every 256 KiB sent, and above 4 MiB
// queued the sender waits for it to fall to 1 MiB.
inline constexpr std::uint64_t kDownloadBufferCheckInterval = 262'144;
inline constexpr std::uint64_t kDownloadBufferHigh = 4'194'304;
inline constexpr std::uint64_t kDownloadBufferLow = 1'048'576;

// Sends the regular file at `requestedPath` (inside the home directory) on `channel`: transfer_start with the size
// found at open, exactly that many bytes in chunks, then transfer_complete as soon as its last chunk is queued; or
// transfer_error. `transferId` must be in the state's active downloads; it leaves them at the end.
QCoro::Task<> runHostFileDownload(std::shared_ptr<HostFileState> state, std::shared_ptr<webrtc::DataChannel> channel,
                                  std::string transferId, std::string requestedPath);

}  // namespace lumaris::app
