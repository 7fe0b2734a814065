/*
 * Serves a viewer's file requests on a data channel: listings, downloads, uploads and changes to
 * entries. setFileChannel() connects the channel, and from then on each text message is parsed,
 * checked and passed by its `type` to one handler. The handlers share the state behind `state_`,
 * with the root, the current channel and the active transfers. Listings and downloads go on after
 * their handler returns, so they are given the state and the channel that asked. Before a channel
 * is replaced, its transfers have to be ended with releaseTransfers(), since setFileChannel()
 * leaves them alone.
 */
#include "host/host_file_service.hpp"

#include <QString>

#include <algorithm>

#include "host/host_file_download.hpp"
#include "host/host_file_list_response.hpp"
#include "host/host_file_listing.hpp"
#include "host/host_file_operations.hpp"
#include "host/host_file_protocol.hpp"
#include "host/host_service_log.hpp"

namespace lumaris::app {

namespace {

void logInfo(const std::string& line) {
    qCInfo(hostServiceLog).noquote() << QString::fromStdString(line);
}

void logWarning(const std::string& line) {
    qCWarning(hostServiceLog).noquote() << QString::fromStdString(line);
}

nlohmann::ordered_json listingError(const std::optional<std::string>& requestId, const std::string& error) {
    // The request's id goes back with the error, as null when there was none, so that the viewer
    // can tell which request failed.
    return {{"type", "error"}, {"request_id", textOrNull(requestId)}, {"error", error}};
}

// What answers a listing: its parts, or its error, which is also logged.
struct ListingAnswer {
    std::vector<std::string> texts;
    std::optional<std::string> error;
};

// Works on its arguments alone because listDirectory() runs it on the worker. An error is returned
// as a value, and recording it is left to the step that sends the answer.
ListingAnswer listingAnswer(const HostFileRoot& root, const std::string& path,
                            const std::optional<std::string>& requestId) {
    const auto fail = [&](const std::string& error) {
        return ListingAnswer{{fileMessageText(listingError(requestId, error))}, error};
    };
    const auto resolved = root.resolve(path);
    if (!resolved) return fail("Failed to list directory: " + resolved.error().message());
    const auto entries = listHostDirectory(root, *resolved);
    if (!entries) {
        return fail(isMissingDirectory(entries.error()) ? "Directory not found: " + path
                                                        : "Failed to list directory: " + entries.error().message());
    }
    // Answers with the canonical path, not the one asked for: a request for /home/u/a/../b is
    // answered as /home/u/b.
    return {listResponseTexts(requestId, resolved->path, *entries), std::nullopt};
}

// The window a download request offers; none when it offers no positive one. The key went unread
// before, so a request that carries it in another form is served as it was then.
std::optional<std::uint64_t> diskAckWindow(const nlohmann::json& request) {
    const auto window = integerField(request, "disk_ack_window_bytes");
    // Tests in turn for a wrong type, an absent field and a value of zero or less; each later test
    // relies on the ones before it. The cast below then has a positive number to work on.
    if (!window || !*window || **window <= 0) return std::nullopt;
    // A smaller offer is raised to the least window, not refused.
    return std::max(static_cast<std::uint64_t>(**window), kDownloadWindowLeast);
}

}  // namespace

// A null `records` is replaced by a new object, so the state is given one in either case.
HostFileService::HostFileService(Clock& clock, HostFileLocations locations,
                                 std::optional<HostIpv4AddressSource> sameLanAddresses,
                                 std::shared_ptr<HostViewerRecords> records, QObject* parent)
    : QObject(parent),
      state_(std::make_shared<HostFileState>(
          clock, locations, records ? std::move(records) : std::make_shared<HostViewerRecords>(clock))) {
    // Without an address source there is no TCP server, and offerSameLanTransfer() answers with an
    // error.
    if (sameLanAddresses) tcpServer_ = std::make_unique<HostTcpFileServer>(state_, std::move(*sameLanAddresses));
    // The service is still built: it keeps answering, and the root refuses each path with NoHome.
    if (state_->root.home().empty()) logWarning("File service unavailable: the host user has no home directory");
    // Done before a channel can be set, so no upload of this service is under way whose file could
    // be taken for a leftover.
    state_->uploadJournal.removeLeftovers(state_->root, [](const std::vector<std::string>& removed) {
        for (const std::string& path : removed) logInfo("Removed stale upload file: " + path);
    });
}

// Jobs may hold `state_` longer than this object lives, so the transfers are stopped and the
// channel is let go here instead of relying on the state's own destruction.
HostFileService::~HostFileService() {
    releaseTransfers();
    state_->fileChannel.reset();
}

void HostFileService::setFileChannel(std::shared_ptr<webrtc::DataChannel> channel, const QString& viewerId) {
    // Comes before the old channel is let go, so that it can no longer call into this object. A
    // null channel leaves the service without a connection, and answer() then drops what it is
    // given.
    QObject::disconnect(messages_);
    state_->fileChannel = std::move(channel);
    state_->viewerId = viewerId;
    if (!state_->fileChannel) return;
    // The handler captures a plain pointer: a shared one would be kept by the channel's own
    // connection and hold the channel alive. It is valid when used, since the channel itself sends
    // the signal.
    const webrtc::DataChannel* current = state_->fileChannel.get();
    messages_ = connect(current, &webrtc::DataChannel::messageReceived, this,
                        [this, current](const webrtc::DataChannelMessage& message) {
                            if (message.isBinary()) {
                                handleBinaryMessage(*current, message.binary());
                            } else {
                                handleTextMessage(*current, message.text());
                            }
                        });
}

void HostFileService::releaseTransfers() {
    // Uploads are aborted before their entries go. Downloads are only told to stop: their entries
    // stay and count towards kMaxActiveDownloads for as long as they are there.
    for (auto& [id, upload] : state_->activeUploads) upload.sink->abort();
    state_->activeUploads.clear();
    for (auto& [id, download] : state_->activeDownloads) download->cancelled->set();
    if (tcpServer_) tcpServer_->closeConnections();
}

// In the calls below `kind` is a constant text; paths, ids and error details go into `line` alone.
void HostFileService::refuse(const char* kind, const std::string& line) {
    state_->record(QtWarningMsg, kind, line);
}

void HostFileService::note(const char* kind, const std::string& line) {
    state_->record(QtInfoMsg, kind, line);
}

// Sends on the channel that is current at the time of the call. That suits handlers which answer
// at once; listDirectory() keeps the asking channel instead.
void HostFileService::answer(const nlohmann::ordered_json& message) {
    if (!state_->fileChannel) {
        qCDebug(hostServiceLog) << "Skipping file message for a closed or replaced channel";
        return;
    }
    state_->sendSafe(*state_->fileChannel, message);
}

void HostFileService::handleTextMessage(const webrtc::DataChannel& channel, std::string_view text) {
    // Drops a message of a channel that has been replaced, which would otherwise be answered on
    // the new one.
    if (&channel != state_->fileChannel.get()) return;
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        refuse("Failed to parse file message", std::string("Failed to parse file message: ") + error.what());
        return;
    }
    // Valid JSON such as 5 or [1] passes the parser but has no fields to read.
    if (!message.is_object()) {
        refuse("Failed to parse file message", "Failed to parse file message: the message is not a JSON object");
        return;
    }
    const auto type = textField(message, "type");
    const auto requestId = textField(message, "request_id");
    // Only a wrong type is refused here; an absent field passes as nothing.
    if (!type || !requestId) {
        refuse("Failed to parse file message", "Failed to parse file message: type and request_id must be strings");
        return;
    }
    // A message without a type becomes "", which matches no branch below. Like an unknown type, it
    // leaves only the debug line and gets no answer.
    const std::string kind = type->value_or("");
    qCDebug(hostServiceLog).noquote() << QString::fromStdString("Received file message: " + kind);
    if (kind == "tcp_transfer_info") {
        offerSameLanTransfer();
    } else if (kind == "file_peer_request") {
        answer({{"type", "file_peer_status"}, {"connection_id", "file"}, {"state", "unavailable"}});
    } else if (kind == "list_directory") {
        listDirectory(message, *requestId);
    } else if (kind == "download_request") {
        requestDownload(message);
    } else if (kind == "download_disk_ack") {
        acknowledgeDownload(message);
    } else if (kind == "cancel_transfer") {
        cancelTransfer(message);
    } else if (kind == "create_directory") {
        createDirectory(message);
    } else if (kind == "delete") {
        deleteEntry(message);
    } else if (kind == "rename") {
        renameEntry(message);
    } else if (kind == "upload_start") {
        startUpload(message);
    } else if (kind == "upload_complete") {
        completeUpload(message);
    } else if (kind == "desktop_upload_start") {
        startDesktopUpload(message, *requestId);
    } else if (kind == "desktop_upload_done") {
        completeDesktopUpload(*requestId);
    }
}

void HostFileService::offerSameLanTransfer() {
    if (!tcpServer_) {
        answer({{"type", "tcp_transfer_info"}, {"error", "Direct TCP file server is unavailable in local host mode"}});
        return;
    }
    const auto offer = tcpServer_->offer();
    if (!offer) {
        refuse("Direct TCP file server", offer.error());
        answer({{"type", "tcp_transfer_info"}, {"error", offer.error()}});
        return;
    }
    answer({{"type", "tcp_transfer_info"},
            {"token", offer->token},
            {"port", offer->port},
            {"addresses", offer->addresses}});
}

// A directory is read, and its answer made, on the worker: a large one takes a while. Listings are
// answered in the order they were asked; one whose message the channel refuses gets an error.
void HostFileService::listDirectory(const nlohmann::json& message, const std::optional<std::string>& requestId) {
    const auto field = textField(message, "path");
    if (!field) return;
    // An absent, null or empty path means the home directory; `**field` is reached only when there
    // is text. Without a home the path stays empty, and the root's refusal becomes the answer.
    const std::string path = field->value_or("").empty() ? state_->root.home() : **field;
    // Carries the result from the first function, which fills it on the worker, to the second,
    // which sends it.
    const auto answer = std::make_shared<ListingAnswer>();
    // Everything is captured by value, so neither function needs this object. The channel is not
    // null here, as handleTextMessage() has just matched the message's channel against it.
    listings_.run([root = state_->root, path, requestId, answer] { *answer = listingAnswer(root, path, requestId); },
                  [state = state_, channel = state_->fileChannel, requestId, answer] {
                      if (answer->error) state->record(QtWarningMsg, "Failed to list directory", *answer->error);
                      for (const std::string& text : answer->texts) {
                          const auto sent = state->sendSafe(*channel, text);
                          if (sent) continue;
                          // Sending stops at the first part that fails, since the rest would make
                          // an incomplete listing. Only SendFailed is followed by an error
                          // message; after another failure nothing more is sent.
                          if (sent.error().code == HostFileErrorCode::SendFailed) {
                              state->sendSafe(*channel, listingError(requestId, "Failed to list directory: " +
                                                                                    sent.error().message()));
                          }
                          return;
                      }
                  });
}

void HostFileService::requestDownload(const nlohmann::json& message) {
    const auto id = textField(message, "transfer_id");
    const auto path = textField(message, "remote_path");
    // A field of the wrong type ends the request without an answer, while an absent or malformed
    // one gets a transfer_error below.
    if (!id || !path) return;
    // The order matters: each optional is tested before its text is read. The id in the answer is
    // null when the request had none.
    if (!*id || !isSafeTransferId(**id) || !*path || !localHostIsAbsolutePath(**path)) {
        refuse("Invalid download_request message", "Invalid download_request message");
        answer(
            {{"type", "transfer_error"}, {"transfer_id", textOrNull(*id)}, {"error", "Invalid transfer id or path"}});
        return;
    }
    auto& downloads = state_->activeDownloads;
    // With four downloads active a fifth is refused. A duplicate id must be refused as well,
    // because emplace() would keep the old entry and the new download could not be acknowledged or
    // cancelled.
    if (downloads.size() >= kMaxActiveDownloads || downloads.contains(**id)) {
        answer(
            {{"type", "transfer_error"}, {"transfer_id", **id}, {"error", "Too many active or duplicate downloads"}});
        return;
    }
    const auto download = std::make_shared<HostActiveDownload>();
    download->window = diskAckWindow(message);
    // Entered before the download starts, so that an acknowledgement or a cancellation finds it
    // from the first byte on.
    downloads.emplace(**id, download);
    runHostFileDownload(state_, state_->fileChannel, **id, **path);
}

// What a viewer has written to disk only moves its window forward.
void HostFileService::acknowledgeDownload(const nlohmann::json& message) {
    const auto id = textField(message, "transfer_id");
    const auto written = integerField(message, "written_bytes");
    // A negative count would become a huge one in the unsigned cast below and open the window
    // fully.
    if (!id || !written || !*id || !*written || **written < 0) return;
    // An id without an active download is ignored; the acknowledgement may arrive after the
    // download has ended.
    if (const auto download = state_->activeDownloads.find(**id); download != state_->activeDownloads.end()) {
        auto& acknowledged = download->second->acknowledged;
        // A count of 4096 followed by 1024 leaves 4096.
        acknowledged = std::max(acknowledged, static_cast<std::uint64_t>(**written));
    }
}

void HostFileService::cancelTransfer(const nlohmann::json& message) {
    const auto id = textField(message, "transfer_id");
    if (!id || !*id) return;
    // The entry leaves the map before the sink is aborted; for an unknown id extract() gives an
    // empty handle and nothing happens. The id is then looked up among the downloads too, since
    // the message does not say which kind it means.
    if (auto upload = state_->activeUploads.extract(**id)) upload.mapped().sink->abort();
    if (const auto download = state_->activeDownloads.find(**id); download != state_->activeDownloads.end()) {
        download->second->cancelled->set();
    }
    // Written whether or not a transfer had this id. The id has not been checked here, so it is
    // shortened for the record.
    note("Transfer cancelled", "Transfer cancelled: " + loggedTransferId(**id));
}

// Like deleteEntry() and renameEntry(), sends the viewer no answer: success and failure go to the
// record only.
void HostFileService::createDirectory(const nlohmann::json& message) {
    const auto path = textField(message, "path");
    if (!path || !*path) return;
    if (const auto created = createHostDirectory(state_->root, **path); !created) {
        refuse("Failed to create directory", "Failed to create directory: " + created.error().message());
        return;
    }
    note("Directory created", "Directory created: " + **path);
}

void HostFileService::deleteEntry(const nlohmann::json& message) {
    const auto path = textField(message, "path");
    const auto recursive = flagField(message, "recursive");
    // A `recursive` of the wrong type, such as the text "true", drops the whole request instead of
    // counting as false. An absent one does count as false, so contents are deleted only when
    // asked for.
    if (!path || !recursive || !*path) return;
    const auto deleted = deleteHostEntry(state_->root, **path, recursive->value_or(false));
    if (!deleted) {
        refuse("Failed to delete", "Failed to delete: " + deleted.error().message());
        return;
    }
    // There is no default case, so a compiler that checks enum switches can point here when a new
    // outcome is added.
    switch (*deleted) {
        case HostDeletion::Deleted:
            note("Deleted", "Deleted: " + **path);
            return;
        case HostDeletion::Missing:
            note("Nothing deleted", "Nothing deleted, no such file or folder: " + **path);
            return;
        case HostDeletion::NeitherFileNorFolder:
            note("Nothing deleted", "Nothing deleted, neither a file nor a folder: " + **path);
            return;
    }
}

void HostFileService::renameEntry(const nlohmann::json& message) {
    const auto from = textField(message, "old_path");
    const auto to = textField(message, "new_path");
    // Both paths must be present as text; otherwise nothing is renamed and nothing recorded.
    if (!from || !to || !*from || !*to) return;
    if (const auto renamed = renameHostEntry(state_->root, **from, **to); !renamed) {
        refuse("Failed to rename", "Failed to rename: " + renamed.error().message());
        return;
    }
    note("Renamed", "Renamed: " + **from + " -> " + **to);
}

}  // namespace lumaris::app
