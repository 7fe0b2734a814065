#pragma once

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/file_descriptor.hpp"
#include "data_channel.hpp"
#include "host/host_file_state.hpp"

namespace lumaris::app {

// A regular file opened for a download, with its size and modification time at open.
struct HostDownloadFile {
    FileDescriptor descriptor;
    std::uint64_t size = 0;
    timespec modified{};
};

// The regular file at `path`, opened without following a link; nothing when no such file is
// there (a directory, a link, a device or a pipe count as none).
HostFileResult<std::optional<HostDownloadFile>> openHostDownloadFile(const HostFileRoot& root,
                                                                     const HostFilePath& path);

// Reads up to `into.size()` bytes at `offset`. A file whose size or modification time differs
// from its open's after the read, or that ends early, has changed: what was read may mix two
// versions, so the read fails.
HostFileResult<std::size_t> readHostDownloadFile(const HostDownloadFile& file, std::span<std::byte> into,
                                                 std::uint64_t offset, const std::string& path);

// Flow control of a download: the buffer is looked at after every 256 KiB sent, and above 4 MiB
// queued the sender waits for it to fall to 1 MiB.
inline constexpr std::uint64_t kDownloadBufferCheckInterval = 262'144;
inline constexpr std::uint64_t kDownloadBufferHigh = 4'194'304;
inline constexpr std::uint64_t kDownloadBufferLow = 1'048'576;

// A viewer's disk acknowledgement window is taken as at least this: a smaller one would stop the
// sender at nearly every piece, or, below one piece, for good. A download held back at its window
// fails once no acknowledgement moved it for kDownloadAcknowledgementLimit, as long as the viewer
// waits for a download that sends nothing.
inline constexpr std::uint64_t kDownloadWindowLeast = 1'048'576;
inline constexpr std::chrono::seconds kDownloadAcknowledgementLimit{120};

// Sends the regular file at `requestedPath` (inside the home directory) on `channel`: transfer_start with the size
// found at open, exactly that many bytes in chunks, then transfer_complete as soon as its last chunk is queued; or
// transfer_error. With a window, no piece takes the bytes sent further than that beyond the bytes the viewer
// acknowledged as written. `transferId` must be in the state's active downloads; it leaves them at the end.
QCoro::Task<> runHostFileDownload(std::shared_ptr<HostFileState> state, std::shared_ptr<webrtc::DataChannel> channel,
                                  std::string transferId, std::string requestedPath);

}  // namespace lumaris::app
