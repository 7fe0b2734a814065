#pragma once

#include <QMetaObject>
#include <QObject>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/serial_worker.hpp"
#include "data_channel.hpp"
#include "host/host_file_state.hpp"
#include "host/host_ipv4_addresses.hpp"
#include "host/host_tcp_file_server.hpp"

namespace lumaris::app {

// The host's file service for the viewer that owns file transfer: it lists the host user's
// directories, creates, renames and deletes entries, and sends and receives files, all over one
// data channel (the file-only companion's "file-bulk" or the main connection's "file"). Every
// path stays inside the home directory and no symbolic link is followed; without a home directory
// every request is refused, and so is every request that reaches into the program's own
// directories. A download whose request offers a disk acknowledgement window runs no further
// ahead of what its viewer acknowledged as written than that window. What a viewer's requests
// lead to is logged a few times a minute for each kind, then counted, so that no viewer can flood
// the log, through `records` (host mode's, so that a viewer's next connection starts no new
// allowance; its own when none is given). On start it removes the temporary files of uploads that
// a crash cut short. UI thread; `clock` must outlive the service and its downloads.
class HostFileService : public QObject {
    Q_OBJECT

public:
    // With `sameLanAddresses`, the service also offers its same-LAN TCP file server at those
    // addresses; without, it answers that this host has none.
    HostFileService(Clock& clock, HostFileLocations locations,
                    std::optional<HostIpv4AddressSource> sameLanAddresses = std::nullopt,
                    std::shared_ptr<HostViewerRecords> records = nullptr, QObject* parent = nullptr);
    ~HostFileService() override;

    // From now on the service answers on `channel` alone and handles its messages, as those of
    // `viewerId`; none (or a channel that closes) stops the service answering. Transfers already
    // running go on.
    void setFileChannel(std::shared_ptr<webrtc::DataChannel> channel, const QString& viewerId = {});
    const std::shared_ptr<webrtc::DataChannel>& fileChannel() const { return state_->fileChannel; }

    // A message of a file channel; ignored unless `channel` is the current one.
    void handleTextMessage(const webrtc::DataChannel& channel, std::string_view text);
    void handleBinaryMessage(const webrtc::DataChannel& channel, std::span<const std::byte> bytes);

    // The viewer left: its uploads are aborted and its downloads stop before their next piece.
    void releaseTransfers();

    std::size_t activeDownloadCount() const { return state_->activeDownloads.size(); }
    std::size_t activeUploadCount() const { return state_->activeUploads.size(); }

private:
    void listDirectory(const nlohmann::json& message, const std::optional<std::string>& requestId);
    void requestDownload(const nlohmann::json& message);
    void acknowledgeDownload(const nlohmann::json& message);
    void cancelTransfer(const nlohmann::json& message);
    void createDirectory(const nlohmann::json& message);
    void deleteEntry(const nlohmann::json& message);
    void renameEntry(const nlohmann::json& message);

    void startUpload(const nlohmann::json& message);
    void startDesktopUpload(const nlohmann::json& message, const std::optional<std::string>& requestId);
    void completeUpload(const nlohmann::json& message);
    void completeDesktopUpload(const std::optional<std::string>& requestId);
    HostFileResult<void> beginUpload(const std::string& transferId, std::int64_t declaredSize,
                                     const std::string& destinationPath, bool toDesktop);
    struct FinishedUpload {
        std::string fileName;
        std::uint64_t received;
    };
    HostFileResult<FinishedUpload> finalizeUpload(const std::string& transferId);
    void answerUploadFailure(const std::string& transferId, bool toDesktop, const HostFileError& error);

    void answer(const nlohmann::ordered_json& message);
    // A request of the viewer refused, or done: logged a few times a minute for each kind, then
    // counted.
    void refuse(const char* kind, const std::string& line);
    void note(const char* kind, const std::string& line);
    void offerSameLanTransfer();

    std::shared_ptr<HostFileState> state_;
    QMetaObject::Connection messages_;
    std::unique_ptr<HostTcpFileServer> tcpServer_;
    SerialWorker listings_;
};

}  // namespace lumaris::app
