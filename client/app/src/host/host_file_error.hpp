#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumaris::app {

enum class HostFileErrorCode {
    // State checks; the viewer reads them as "Bad state: " + their text.
    FileTooLarge,
    ChannelNotOpen,
    TransferCancelled,
    ChannelDisconnected,
    DuplicateUpload,
    TooManyUploads,
    ChannelClosedWhileStartingUpload,
    UnknownUpload,
    UploadClosed,
    IncompleteUpload,
    OutOfOrderChunk,
    UploadTooLarge,
    // The channel's send buffer stopped shrinking.
    ChannelStalled,
    // The viewer stopped reporting what it wrote of a download it holds back.
    AcknowledgementStalled,
    // File-system failures and refusals, each naming its path.
    DestinationMissing,
    NotAbsolute,
    OutsideHome,
    HomeItself,
    NoHome,
    // The program's own directories, and what holds them, are out of the viewer's reach.
    ProgramFiles,
    HoldsProgramFiles,
    FileChanged,
    FileSystem,
    // The WebRTC engine refused a message.
    SendFailed,
};

// A failure of the file service with the description the viewer receives in `error`.
struct HostFileError {
    HostFileErrorCode code;
    std::string text;
    // The errno value of a failed system call, 0 for every other failure.
    int osError = 0;

    const std::string& message() const { return text; }
};

template <typename T>
using HostFileResult = std::expected<T, HostFileError>;

// The error of a state check or of a stall, whose text is fixed.
HostFileError hostFileError(HostFileErrorCode code);
HostFileError incompleteUploadError(std::uint64_t received, std::uint64_t declared);
HostFileError outOfOrderChunkError(std::uint64_t expected, std::uint64_t got);
// A refusal or a file-system failure about `path`; `what` says what failed.
HostFileError hostPathError(HostFileErrorCode code, std::string_view path);
// The platform's description of `error` (an errno value) while doing `what` on `path`.
HostFileError systemFileError(std::string_view what, std::string_view path, int error);
HostFileError sendFailedError(std::string_view engineMessage);

}  // namespace lumaris::app
