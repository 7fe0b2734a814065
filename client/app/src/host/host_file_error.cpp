/*
 * Builds the errors of the file service, each a code together with its finished text, so that
 * callers can pass the message on as it is. Two helpers give the common prefixes, one for state
 * checks and one for failures that name a path. Only systemFileError fills in `osError`, which
 * other code reads to tell a missing path from other failures.
 */
#include "host/host_file_error.hpp"

#include <cstring>

namespace lumaris::app {

namespace {

std::string badState(std::string_view text) {
    return "Bad state: " + std::string(text);
}

// The message "Read failed" for /home/u/x becomes "FileSystemException: Read failed, path =
// '/home/u/x'". The path goes in unescaped, so a quote in a file name appears as it is.
std::string fileSystemException(std::string_view message, std::string_view path) {
    return "FileSystemException: " + std::string(message) + ", path = '" + std::string(path) + "'";
}

}  // namespace

HostFileError hostFileError(HostFileErrorCode code) {
    switch (code) {
        case HostFileErrorCode::FileTooLarge:
            return {code, badState("File exceeds the transfer size limit")};
        case HostFileErrorCode::ChannelNotOpen:
            return {code, badState("File channel is not open")};
        case HostFileErrorCode::TransferCancelled:
            return {code, badState("Transfer cancelled")};
        case HostFileErrorCode::ChannelDisconnected:
            return {code, badState("File channel disconnected during download")};
        case HostFileErrorCode::DuplicateUpload:
            return {code, badState("Duplicate upload transfer")};
        case HostFileErrorCode::TooManyUploads:
            return {code, badState("Too many active uploads")};
        case HostFileErrorCode::ChannelClosedWhileStartingUpload:
            return {code, badState("File channel disconnected while starting upload")};
        case HostFileErrorCode::UnknownUpload:
            return {code, badState("Unknown upload transfer")};
        case HostFileErrorCode::UploadClosed:
            return {code, badState("Upload is already closed")};
        case HostFileErrorCode::UploadTooLarge:
            return {code, badState("Upload exceeded declared file size")};
        case HostFileErrorCode::ChannelStalled:
            // The two stalls are timeouts and not state checks, so they carry their own prefix and
            // bypass badState.
            return {code, "TimeoutException: File channel stopped making progress"};
        case HostFileErrorCode::AcknowledgementStalled:
            return {code, "TimeoutException: Viewer stopped acknowledging what it wrote to disk"};
        // Codes whose text needs a path, numbers or an engine message have functions of their own.
        // Passed here, they keep their code but get this general text, so a new code with a fixed
        // text needs a case above.
        default:
            return {code, badState("Unexpected file service state")};
    }
}

// With 10 bytes received of 25 declared, the text ends in "received 10 of 25 bytes".
HostFileError incompleteUploadError(std::uint64_t received, std::uint64_t declared) {
    return {HostFileErrorCode::IncompleteUpload, badState("Incomplete upload: received " + std::to_string(received) +
                                                          " of " + std::to_string(declared) + " bytes")};
}

HostFileError outOfOrderChunkError(std::uint64_t expected, std::uint64_t got) {
    return {HostFileErrorCode::OutOfOrderChunk, badState("Out-of-order upload chunk: expected " +
                                                         std::to_string(expected) + ", got " + std::to_string(got))};
}

// Leaves `osError` at 0, so a refusal is never taken for a missing file or directory by code that
// compares errno values.
HostFileError hostPathError(HostFileErrorCode code, std::string_view path) {
    switch (code) {
        case HostFileErrorCode::DestinationMissing:
            return {code, fileSystemException("Destination directory does not exist", path)};
        case HostFileErrorCode::NotAbsolute:
            return {code, fileSystemException("Path is not absolute", path)};
        case HostFileErrorCode::OutsideHome:
            return {code, fileSystemException("Path is outside the home directory", path)};
        case HostFileErrorCode::HomeItself:
            return {code, fileSystemException("The home directory itself cannot be changed", path)};
        case HostFileErrorCode::NoHome:
            return {code, fileSystemException("The host user has no home directory", path)};
        case HostFileErrorCode::ProgramFiles:
            return {code, fileSystemException("The host program's own files are out of reach", path)};
        case HostFileErrorCode::HoldsProgramFiles:
            return {code, fileSystemException("The folder holds the host program's own files", path)};
        case HostFileErrorCode::FileChanged:
            return {code, fileSystemException("File changed while it was read", path)};
        default:
            return {code, fileSystemException("File operation failed", path)};
    }
}

// Callers hand over errno as an argument, which fixes its value before the strings are built;
// building them may change errno itself. ENOENT on Linux adds " (OS Error: No such file or
// directory, errno = 2)" after the path.
HostFileError systemFileError(std::string_view what, std::string_view path, int error) {
    return {HostFileErrorCode::FileSystem,
            fileSystemException(what, path) + " (OS Error: " + std::strerror(error) +
                ", errno = " + std::to_string(error) + ")",
            error};
}

// The engine's message is passed on without a prefix.
HostFileError sendFailedError(std::string_view engineMessage) {
    return {HostFileErrorCode::SendFailed, std::string(engineMessage)};
}

}  // namespace lumaris::app
