/*
 * Carries an upload from request to finished file. A start request opens a sink and registers it
 * under its transfer id, binary chunks find the sink by that id, and a complete request takes it
 * out of the map and finishes it. Ordinary and Desktop uploads share this path and differ in how
 * the destination is found and in the messages that answer them. A Desktop upload's request id
 * serves as its transfer id, so both kinds share one set of ids and one limit.
 */
#include "host/host_file_protocol.hpp"
#include "host/host_file_service.hpp"

namespace lumaris::app {

namespace {

// Zero is allowed: an empty file completes without any chunk, as 0 bytes received equals 0
// declared. Refusing negatives also makes the later cast to unsigned sound.
bool isDeclarableSize(std::int64_t size) {
    return size >= 0 && size <= kFileTransferSizeLimit;
}

}  // namespace

// Callers must have checked the id and the size: the id becomes part of the temporary file's name,
// and a size of -1 would turn into a huge unsigned limit.
HostFileResult<void> HostFileService::beginUpload(const std::string& transferId, std::int64_t declaredSize,
                                                  const std::string& destinationPath, bool toDesktop) {
    // The temporary name derives from the id, so a second upload with the same id and folder would
    // delete the file the first is still writing.
    if (state_->activeUploads.contains(transferId) || state_->startingUploads.contains(transferId)) {
        return std::unexpected(hostFileError(HostFileErrorCode::DuplicateUpload));
    }
    if (state_->activeUploads.size() + state_->startingUploads.size() >= kMaxActiveUploads) {
        return std::unexpected(hostFileError(HostFileErrorCode::TooManyUploads));
    }
    state_->startingUploads.insert(transferId);
    auto sink = openHostUploadSink(state_->root, destinationPath, transferId, static_cast<std::uint64_t>(declaredSize),
                                   &state_->uploadJournal);
    // Erased before the result is looked at, so a failed start also gives back its id and its
    // place under the limit.
    state_->startingUploads.erase(transferId);
    if (!sink) return std::unexpected(sink.error());
    // Without an open channel no chunk could arrive, so the upload is dropped before it is
    // registered.
    if (!state_->fileChannel || !state_->isCurrentAndOpen(*state_->fileChannel)) {
        (*sink)->abort();
        return std::unexpected(hostFileError(HostFileErrorCode::ChannelClosedWhileStartingUpload));
    }
    state_->activeUploads.emplace(transferId, HostActiveUpload{std::move(*sink), toDesktop});
    return {};
}

HostFileResult<HostFileService::FinishedUpload> HostFileService::finalizeUpload(const std::string& transferId) {
    // Taking the entry out first frees the id whatever the outcome, so a repeated complete request
    // gets UnknownUpload. The extracted node keeps the sink alive until this function returns.
    auto entry = state_->activeUploads.extract(transferId);
    if (!entry) return std::unexpected(hostFileError(HostFileErrorCode::UnknownUpload));
    LocalHostUploadSink& sink = *entry.mapped().sink;
    if (auto finished = sink.finish(); !finished) {
        sink.abort();
        return std::unexpected(finished.error());
    }
    // The name and count are handed over as values because the sink is destroyed with `entry` on
    // return.
    return FinishedUpload{sink.fileName(), sink.received()};
}

void HostFileService::startUpload(const nlohmann::json& message) {
    const auto id = textField(message, "transfer_id");
    const auto name = textField(message, "file_name");
    const auto directory = textField(message, "remote_path");
    const auto size = integerField(message, "file_size");
    // An empty outer optional ends the request without an answer; an empty inner one goes on to be
    // refused below with a transfer_error.
    if (!id || !name || !directory || !size) return;
    // A size without a value becomes -1, which isDeclarableSize refuses.
    const std::int64_t declared = size->value_or(-1);
    // Each inner optional is tested before it is dereferenced, so the order of these conditions
    // matters.
    if (!*id || !isSafeTransferId(**id) || !*name || !isSafeFileName(**name) || !*directory ||
        !localHostIsAbsolutePath(**directory) || !isDeclarableSize(declared)) {
        refuse("Invalid upload_start message", "Invalid upload_start message");
        answer({{"type", "transfer_error"},
                {"transfer_id", textOrNull(*id)},
                {"error", "Invalid transfer id, file name, path, or file size"}});
        return;
    }
    // "/home/u/" and "/home/u" both give "/home/u/a.txt" for the name "a.txt".
    const std::string destination = (*directory)->ends_with('/') ? **directory + **name : **directory + "/" + **name;
    if (const auto begun = beginUpload(**id, declared, destination, false); !begun) {
        refuse("Failed to start upload", "Failed to start upload: " + begun.error().message());
        answer({{"type", "transfer_error"}, {"transfer_id", **id}, {"error", begun.error().message()}});
        return;
    }
    note("Upload started", "Upload started: " + **name + " (" + std::to_string(declared) + " bytes) -> " + destination);
    // Sent once the sink is registered, so chunks the viewer sends in response find their upload.
    answer({{"type", "transfer_start"}, {"transfer_id", **id}, {"total_size", declared}});
}

void HostFileService::startDesktopUpload(const nlohmann::json& message, const std::optional<std::string>& requestId) {
    const auto name = textField(message, "file_name");
    const auto size = integerField(message, "file_size");
    if (!name || !size) return;
    const std::int64_t declared = size->value_or(-1);
    // May run before the request id is known to be present, hence textOrNull.
    const auto fail = [&](const std::string& error) {
        answer({{"type", "desktop_upload_error"}, {"request_id", textOrNull(requestId)}, {"error", error}});
    };
    if (!requestId || !isSafeTransferId(*requestId) || !*name || !isSafeFileName(**name) ||
        !isDeclarableSize(declared)) {
        return fail("Invalid transfer id, file name, or file size");
    }
    const auto destination = state_->desktopDestination(**name);
    // A destination error takes the form of a failed start, so both are logged and answered in one
    // place.
    const auto begun =
        destination ? beginUpload(*requestId, declared, *destination, true) : std::unexpected(destination.error());
    if (!begun) {
        refuse("Failed to start upload", "Failed to start upload: " + begun.error().message());
        return fail(begun.error().message());
    }
    answer({{"type", "desktop_upload_ready"}, {"request_id", *requestId}});
}

void HostFileService::handleBinaryMessage(const webrtc::DataChannel& channel, std::span<const std::byte> bytes) {
    // Chunks from a replaced channel are dropped, even if their upload is still active.
    if (&channel != state_->fileChannel.get()) return;
    const auto chunk = parseUploadChunk(bytes);
    if (!chunk) return;
    const auto upload = state_->activeUploads.find(chunk->transferId);
    if (upload == state_->activeUploads.end()) {
        // Logged but not answered. Chunks that arrive after their upload was finalized also end
        // here.
        refuse("Unknown upload transfer ID", "Unknown upload transfer ID: " + chunk->transferId);
        return;
    }
    // A failed write is answered at once, so the viewer need not send the rest for nothing; the
    // upload stays until upload_complete or a cancel, ignoring what still arrives for it.
    if (const auto written = upload->second.sink->addChunk(chunk->index, chunk->payload); !written) {
        // Only failed writes get here; a wrong index or too many bytes stays in the sink until the
        // viewer asks to complete.
        answerUploadFailure(chunk->transferId, upload->second.toDesktop, written.error());
    }
}

// The id goes out as request_id or transfer_id according to the kind of upload. After a failed
// write, a later complete request sends the error again, since finish() returns the failure it
// kept.
void HostFileService::answerUploadFailure(const std::string& transferId, bool toDesktop, const HostFileError& error) {
    state_->record(QtCriticalMsg, "Failed to write uploaded file", "Failed to write uploaded file: " + error.message());
    if (toDesktop) {
        answer({{"type", "desktop_upload_error"}, {"request_id", transferId}, {"error", error.message()}});
    } else {
        answer({{"type", "transfer_error"},
                {"transfer_id", transferId},
                {"error", "Failed to save file: " + error.message()}});
    }
}

void HostFileService::completeUpload(const nlohmann::json& message) {
    const auto id = textField(message, "transfer_id");
    if (!id || !*id) return;
    const auto finished = finalizeUpload(**id);
    // The kind of request decides the form of the reply, because an unknown id has no entry to
    // tell it.
    if (!finished) return answerUploadFailure(**id, false, finished.error());
    note("Upload complete",
         "Upload complete: " + finished->fileName + " (" + std::to_string(finished->received) + " bytes)");
    // Sent only after the rename succeeded, so the file is in place when the viewer reads this.
    answer({{"type", "transfer_complete"}, {"transfer_id", **id}});
}

void HostFileService::completeDesktopUpload(const std::optional<std::string>& requestId) {
    if (!requestId) return;
    const auto finished = finalizeUpload(*requestId);
    // The finished sink is already gone here, and on failure its temporary file with it, so the
    // viewer has to start the upload anew.
    if (!finished) return answerUploadFailure(*requestId, true, finished.error());
    note("Desktop upload complete",
         "Desktop upload complete: " + finished->fileName + " (" + std::to_string(finished->received) + " bytes)");
    answer({{"type", "desktop_upload_complete"}, {"request_id", *requestId}});
}

}  // namespace lumaris::app
