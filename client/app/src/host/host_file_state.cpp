/*
 * Puts outgoing file messages onto a data channel and turns a refusal into a HostFileError the
 * caller can pass on. sendSafe insists that the channel is the service's current one, while the
 * two free functions ask only that theirs is open, so a sender holding its own channel can go on
 * after the service moves to another. Both routes end in sendOn. The rest is the state and small
 * helpers that these senders and the upload handlers share.
 */
#include "host/host_file_state.hpp"

#include "host/host_file_protocol.hpp"
#include "host/host_service_log.hpp"

namespace lumaris::app {

HostFileState::HostFileState(Clock& clock, const HostFileLocations& locations,
                             std::shared_ptr<HostViewerRecords> records)
    : clock(clock),
      records(std::move(records)),
      root(locations.home, locations.programDirectories),
      desktop(locations.desktop),
      uploadJournal(locations.uploadJournal, locations.uploadJournalTrusted) {}

void HostFileState::record(QtMsgType level, const char* kind, const std::string& line) {
    records->log(level, viewerId, QString::fromUtf8(kind), QString::fromStdString(line));
}

// Compares addresses, so without a current channel the answer is false for every argument.
bool HostFileState::isCurrentAndOpen(const webrtc::DataChannel& channel) const {
    return fileChannel.get() == &channel && channel.state() == webrtc::DataChannelState::Open;
}

HostFileResult<std::string> HostFileState::desktopDestination(const std::string& fileName) const {
    // The desktop is resolved like a path from the viewer, so one that the root refuses yields an
    // error here and no folder is made.
    const auto folder = root.resolve(desktop);
    if (!folder) return std::unexpected(folder.error());
    if (const auto created = root.makeDirectories(*folder); !created) return std::unexpected(created.error());
    return folder->path + "/" + fileName;
}

namespace {

// Message is a view of text or of bytes, and its type selects the channel's send overload.
template <typename Message>
HostFileResult<void> sendOn(webrtc::DataChannel& channel, Message message) {
    if (channel.state() != webrtc::DataChannelState::Open) {
        return std::unexpected(hostFileError(HostFileErrorCode::ChannelNotOpen));
    }
    if (const auto sent = channel.send(message); !sent) return std::unexpected(sendFailedError(sent.error().message()));
    return {};
}

}  // namespace

HostFileResult<void> HostFileState::sendSafe(const webrtc::DataChannel& channel,
                                             const nlohmann::ordered_json& message) {
    return sendSafe(channel, fileMessageText(message));
}

HostFileResult<void> HostFileState::sendSafe(const webrtc::DataChannel& channel, const std::string& text) {
    if (!isCurrentAndOpen(channel)) {
        qCDebug(hostServiceLog) << "Skipping file message for a closed or replaced channel";
        return std::unexpected(hostFileError(HostFileErrorCode::ChannelNotOpen));
    }
    // The check above proved that fileChannel is set and is this same object; `channel` itself is
    // const and cannot send.
    auto sent = sendOn(*fileChannel, std::string_view(text));
    if (!sent) {
        record(QtWarningMsg, "Failed to send file control message",
               "Failed to send file control message: " + sent.error().message());
    }
    return sent;
}

HostFileResult<void> sendFileMessageOn(webrtc::DataChannel& channel, const nlohmann::ordered_json& message) {
    const std::string text = fileMessageText(message);
    return sendOn(channel, std::string_view(text));
}

HostFileResult<void> sendFileChunkOn(webrtc::DataChannel& channel, std::span<const std::byte> chunk) {
    return sendOn(channel, chunk);
}

}  // namespace lumaris::app
