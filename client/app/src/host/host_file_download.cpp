/*
 * Serves one file to a viewer over a data channel. The path is resolved, opened as a regular file
 * and read in blocks, and each block is cut into chunks that go out one by one. Two brakes hold
 * the sender: the bytes the viewer acknowledged, kept in the shared HostActiveDownload, and the
 * fill of the channel's send buffer. A failure on the way travels up as a HostFileResult, and
 * runHostFileDownload turns it into a log record and a transfer_error before it takes the download
 * off the active list.
 */
#include "host/host_file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "host/host_event_wait.hpp"
#include "host/host_file_drain.hpp"
#include "host/host_file_protocol.hpp"

namespace lumaris::app {

namespace {

// Reads are whole multiples of a piece, so that every chunk but the last is full.
constexpr std::size_t kDownloadReadBlock = 4 * kFileChunkPayloadLimit;

// ENOTDIR means that a step on the way is not a directory, and ELOOP is what an open with
// O_NOFOLLOW gives for a symbolic link, so both count as no file at the path.
bool meansNoFile(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

}  // namespace

HostFileResult<std::optional<HostDownloadFile>> openHostDownloadFile(const HostFileRoot& root,
                                                                     const HostFilePath& path) {
    const auto entry = root.openParent(path);
    if (!entry) {
        // The home directory is no regular file, so asking for it ends as "not found" and not as a
        // refusal.
        if (entry.error().code == HostFileErrorCode::HomeItself || meansNoFile(entry.error().osError)) {
            return std::nullopt;
        }
        return std::unexpected(entry.error());
    }
    struct stat named {};
    // The type is checked by name before the open, because opening a device can already act on it.
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the check below.
    if (::fstatat(entry->directory.get(), entry->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (meansNoFile(errno)) return std::nullopt;
        return std::unexpected(systemFileError("Cannot read the file's status", path.path, errno));
    }
    if (!S_ISREG(named.st_mode)) return std::nullopt;
    // The name may stand for something else by now. O_NOFOLLOW then rejects a link, and O_NONBLOCK
    // keeps the open of a pipe without a writer from blocking the thread.
    FileDescriptor descriptor(
        ::openat(entry->directory.get(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor.valid()) {
        if (meansNoFile(errno)) return std::nullopt;
        return std::unexpected(systemFileError("Cannot open file", path.path, errno));
    }
    struct stat opened {};
    if (::fstat(descriptor.get(), &opened) != 0) {
        return std::unexpected(systemFileError("Cannot read the file's status", path.path, errno));
    }
    // The check by name says nothing certain about the file that was opened, so the type is tested
    // again on the descriptor, which also gives the size and time that later reads are compared
    // with.
    if (!S_ISREG(opened.st_mode)) return std::nullopt;
    return HostDownloadFile{std::move(descriptor), static_cast<std::uint64_t>(opened.st_size), opened.st_mtim};
}

HostFileResult<std::size_t> readHostDownloadFile(const HostDownloadFile& file, std::span<std::byte> into,
                                                 std::uint64_t offset, const std::string& path) {
    ssize_t got = -1;
    do {
        got = ::pread(file.descriptor.get(), into.data(), into.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(systemFileError("Read failed", path, errno));
    // A write sets the modification time before its bytes land, so this sees any write whose bytes
    // the read could have taken, unless it came within the timestamp's tick of the one before.
    struct stat now {};
    if (::fstat(file.descriptor.get(), &now) != 0) {
        return std::unexpected(systemFileError("Cannot read the file's status", path, errno));
    }
    // streamDownload asks only for bytes below the size found at open, so a read of 0 bytes means
    // that the file has shrunk.
    if (got == 0 || static_cast<std::uint64_t>(now.st_size) != file.size ||
        now.st_mtim.tv_sec != file.modified.tv_sec || now.st_mtim.tv_nsec != file.modified.tv_nsec) {
        return std::unexpected(hostPathError(HostFileErrorCode::FileChanged, path));
    }
    return static_cast<std::size_t>(got);
}

namespace {

// Waits until the viewer acknowledged enough as written for `through` bytes sent to stay within
// the download's window. Acknowledgements are heard on the current file channel only: a download
// whose channel was replaced goes on unheld, as it would without a window.
QCoro::Task<HostFileResult<void>> awaitDiskWindow(std::shared_ptr<HostFileState> state,
                                                  std::shared_ptr<webrtc::DataChannel> channel,
                                                  std::shared_ptr<HostActiveDownload> download, std::uint64_t through) {
    std::uint64_t seen = download->acknowledged;
    auto progressAt = state->clock.steadyNow();
    while (download->holdsBack(through) && state->fileChannel == channel) {
        if (download->cancelled->isSet())
            co_return std::unexpected(hostFileError(HostFileErrorCode::TransferCancelled));
        if (channel->state() != webrtc::DataChannelState::Open) {
            co_return std::unexpected(hostFileError(HostFileErrorCode::ChannelDisconnected));
        }
        // Serves as the pause between two polls and as the wake-up on a cancel, which ends it
        // early; the next round then reports the cancel.
        co_await awaitEventWithin(state->clock, download->cancelled, kFileDrainPollInterval);
        // Only a growing count restarts the 120 seconds, so a viewer that acknowledges a little
        // every 100 seconds can hold the download back for long without failing it.
        if (download->acknowledged > seen) {
            seen = download->acknowledged;
            progressAt = state->clock.steadyNow();
        } else if (state->clock.steadyNow() - progressAt > kDownloadAcknowledgementLimit) {
            co_return std::unexpected(hostFileError(HostFileErrorCode::AcknowledgementStalled));
        }
    }
    co_return HostFileResult<void>{};
}

QCoro::Task<HostFileResult<void>> streamDownload(std::shared_ptr<HostFileState> state,
                                                 std::shared_ptr<webrtc::DataChannel> channel, std::string id,
                                                 std::string path, HostDownloadFile file,
                                                 std::shared_ptr<HostActiveDownload> download) {
    const auto& cancelled = download->cancelled;
    if (file.size > static_cast<std::uint64_t>(kFileTransferSizeLimit)) {
        co_return std::unexpected(hostFileError(HostFileErrorCode::FileTooLarge));
    }
    if (!state->isCurrentAndOpen(*channel)) co_return std::unexpected(hostFileError(HostFileErrorCode::ChannelNotOpen));
    const nlohmann::ordered_json start{{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", file.size}};
    if (auto sent = sendFileMessageOn(*channel, start); !sent) co_return sent;

    const HostFileDrainChannel drainable{[channel] { return channel->bufferedAmount(); },
                                         [channel] { return channel->state() == webrtc::DataChannelState::Open; }};
    // A file of 10 bytes gets a block of 10. An empty file gets an empty block and skips the loop,
    // so the viewer receives transfer_start with size 0 and then transfer_complete.
    std::vector<std::byte> block(static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadReadBlock, file.size)));
    std::uint64_t offset = 0;
    std::uint32_t index = 0;
    std::uint64_t sinceCheck = 0;
    while (offset < file.size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - offset));
        const auto got = readHostDownloadFile(file, std::span(block).first(want), offset, path);
        if (!got) co_return std::unexpected(got.error());
        for (std::size_t at = 0; at < *got; at += kFileChunkPayloadLimit) {
            if (cancelled->isSet()) co_return std::unexpected(hostFileError(HostFileErrorCode::TransferCancelled));
            const auto piece = std::span(block).subspan(at, std::min(kFileChunkPayloadLimit, *got - at));
            // The window is asked about the end of this piece before the piece is sent. With a
            // first block of four pieces done and `at` one piece into the second, that end is six
            // full pieces.
            if (download->holdsBack(offset + at + piece.size())) {
                auto holding = awaitDiskWindow(state, channel, download, offset + at + piece.size());
                auto held = co_await std::move(holding);
                if (!held) co_return held;
            }
            const auto chunk = downloadChunk(id, index++, piece);
            if (auto sent = sendFileChunkOn(*channel, chunk); !sent) co_return sent;
            sinceCheck += chunk.size();
            if (sinceCheck >= kDownloadBufferCheckInterval) {
                if (channel->bufferedAmount() >= kDownloadBufferHigh) {
                    auto drained =
                        co_await drainHostFileChannel(state->clock, drainable, kDownloadBufferLow, cancelled);
                    if (!drained) co_return drained;
                }
                sinceCheck = 0;
            }
            // Lets the other downloads, and a cancel, in between two pieces.
            co_await nextEventLoopTurn(channel.get());
        }
        // Moves on by what was read, not by what was asked for, so a short read is continued where
        // it ended.
        offset += *got;
    }
    // The channel is ordered: queued behind the last chunk, this reaches the viewer after it.
    co_return sendFileMessageOn(*channel, {{"type", "transfer_complete"}, {"transfer_id", id}});
}

}  // namespace

QCoro::Task<> runHostFileDownload(std::shared_ptr<HostFileState> state, std::shared_ptr<webrtc::DataChannel> channel,
                                  std::string transferId, std::string requestedPath) {
    // `at` throws when the id is not registered. The shared pointer keeps the download usable
    // should its map entry go while this coroutine is suspended.
    const auto download = state->activeDownloads.at(transferId);
    const auto path = state->root.resolve(requestedPath);
    auto file = path ? openHostDownloadFile(state->root, *path)
                     : HostFileResult<std::optional<HostDownloadFile>>(std::unexpected(path.error()));
    // Starts as success and stays so when no file is found: that case sends its own
    // transfer_error, and the failure branch below must not send a second one.
    HostFileResult<void> outcome;
    if (!file) {
        outcome = std::unexpected(file.error());
    } else if (!*file) {
        state->sendSafe(
            *channel,
            {{"type", "transfer_error"}, {"transfer_id", transferId}, {"error", "File not found: " + requestedPath}});
    } else {
        outcome = co_await streamDownload(state, channel, transferId, path->path, std::move(**file), download);
        if (outcome) state->record(QtInfoMsg, "Download complete", "Download complete: " + requestedPath);
    }
    if (!outcome) {
        // A cancel comes through here too, and the viewer then reads "Download failed: Bad state:
        // Transfer cancelled".
        const std::string error = "Download failed: " + outcome.error().message();
        state->record(QtCriticalMsg, "Download failed", error);
        state->sendSafe(*channel, {{"type", "transfer_error"}, {"transfer_id", transferId}, {"error", error}});
    }
    // The map may have changed while the download was suspended. An entry that now holds another
    // download under the same id has to stay.
    if (const auto it = state->activeDownloads.find(transferId);
        it != state->activeDownloads.end() && it->second == download) {
        state->activeDownloads.erase(it);
    }
}

}  // namespace lumaris::app
