#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"
#include "core/serial_worker.hpp"
#include "data_channel.hpp"
#include "session/download_file_writer.hpp"
#include "session/file_listing_part.hpp"
#include "session/file_transfer_types.hpp"
#include "session/progress_throttle.hpp"
#include "session/tcp_file_transfer.hpp"
#include "session/transfer_speed.hpp"
#include "session/upload_file_reader.hpp"

namespace lumaris::app {

// How much of what a host sends the viewer holds at most. The program keeps the defaults; tests
// make them small, so that a host crosses them sooner.
struct FileTransferBounds {
    // Bytes a download's host may send beyond what the viewer acknowledged as written, as the
    // download's request announces; a host that sends further ends the download, so that what
    // waits for the disk stays bounded.
    std::uint64_t diskAckWindow = 67'108'864;
    // Bytes of the parts of one listing: a listing of more is refused rather than held. They bound
    // what it costs to read it and to hold it (the UI holds its text at twice its size); a folder
    // of 100,000 photos is about a quarter of them.
    std::size_t listingBytes = 64u << 20;
};

// The viewer's side of remote file management for one session: lists the host's directories,
// downloads and uploads files over the host's file channel ("file-bulk" of the file-only
// companion, else the main connection's "file"), trying the same-LAN TCP path first, and keeps
// the transfer list the file browser shows, its progress at most every 150 ms. Files are read and
// written, and the parts of a listing read, on workers; the entries of the latest listing reach
// the state as they come, at most every 150 ms. UI loop; `clock` must outlive it.
class FileTransferNotifier final : public QObject {
    Q_OBJECT

public:
    using Progress = std::function<void(double fraction, double bytesPerSecond)>;

    static constexpr std::chrono::seconds kDedicatedWait{8};
    static constexpr std::chrono::milliseconds kChannelPoll{150};
    static constexpr std::chrono::seconds kChannelWait{10};
    static constexpr std::chrono::seconds kListingLimit{10};
    static constexpr std::chrono::seconds kUploadReadyLimit{30};
    static constexpr std::chrono::seconds kUploadDoneLimit{600};
    static constexpr std::chrono::seconds kDownloadStartLimit{30};
    static constexpr std::chrono::seconds kDownloadStallLimit{120};
    // A listing longer than this is refused rather than held.
    static constexpr qsizetype kListingEntryLimit = 100'000;
    static constexpr std::uint64_t kDiskAckStep = 8'388'608;

    explicit FileTransferNotifier(Clock& clock, TcpFileTransfer::LocalAddresses localAddresses,
                                  QObject* parent = nullptr, FileTransferBounds bounds = {});
    ~FileTransferNotifier() override;

    const FileTransferState& state() const { return state_; }
    const std::shared_ptr<webrtc::DataChannel>& fileChannel() const { return channel_; }

    void setFileChannel(std::shared_ptr<webrtc::DataChannel> channel);
    QCoro::Task<FileTransferResult<QList<FileEntry>>> listDirectory(QString path);
    // Saves the host's file into `localDirectory` under the last segment of its path.
    QCoro::Task<FileTransferResult<void>> downloadFile(QString remotePath, QString localDirectory);
    QCoro::Task<FileTransferResult<void>> uploadFile(QString localPath, QString remoteDirectory,
                                                     Progress progress = {});
    QCoro::Task<FileTransferResult<void>> uploadFileToDesktop(QString localPath, Progress progress = {});
    void cancelTransfer(const QString& transferId);
    // Ends every live transfer; nothing new starts.
    void dispose();

Q_SIGNALS:
    void stateChanged(const lumaris::app::FileTransferState& state);

private:
    using ChannelHandle = std::shared_ptr<webrtc::DataChannel>;
    using Signal = AsyncResult<FileTransferResult<void>>;

    struct Listing {
        QList<FileEntry> entries;
        std::optional<QString> path;
    };
    using ListingResult = AsyncResult<FileTransferResult<Listing>>;
    // A listing the host answers in parts, and the entries of those read so far. They stay in
    // their parts, made on the worker, until the worker joins them: no step on the loop grows or
    // copies a list of all of them.
    struct PendingListing {
        PendingListing(Clock& clock, std::uint64_t number, QString path)
            : number(number), path(std::move(path)), throttle(clock) {}
        std::uint64_t number;
        // The directory asked for.
        QString path;
        std::shared_ptr<ListingResult> result = std::make_shared<ListingResult>();
        QList<QList<FileEntry>> parts;
        qsizetype entries = 0;
        // Bytes of the parts that came, read or not.
        std::size_t bytes = 0;
        // Entries left out for a name or path too long.
        qsizetype refused = 0;
        // The last part came: the entries are being joined.
        bool joining = false;
        // Lets the entries read so far through to the state.
        ProgressThrottle throttle;
    };

    // The live record of one transfer.
    struct Context {
        Context(Clock& clock) : speed(clock, 0.65), throttle(clock) {}
        QString id;
        QString fileName;
        QString localPath;
        bool isUpload = false;
        ChannelHandle channel;
        Progress progress;
        std::uint64_t totalSize = 0;
        std::uint64_t transferred = 0;
        TransferSpeed speed;
        ProgressThrottle throttle;
        bool cancelled = false;
        std::shared_ptr<Signal> ready = std::make_shared<Signal>();
        std::shared_ptr<Signal> done = std::make_shared<Signal>();
        // Uploads: the local file.
        std::unique_ptr<UploadFileReader> reader;
        // Downloads over the data channel.
        std::unique_ptr<DownloadFileWriter> writer;
        QString partialPath;
        std::uint32_t nextIndex = 0;
        std::uint64_t written = 0;
        std::uint64_t acknowledged = 0;
    };
    using ContextHandle = std::shared_ptr<Context>;

    // channel and messages (file_transfer_notifier.cpp)
    bool alive(const std::weak_ptr<void>& lifetime) const { return !lifetime.expired(); }
    QCoro::Task<FileTransferResult<void>> ensureChannelReady();
    void sendMessage(const ChannelHandle& channel, const nlohmann::ordered_json& message);
    void handleChannelClosed(const webrtc::DataChannel* channel);
    void handleText(std::string_view text);
    void dispatch(const std::string& type, const nlohmann::json& message);
    void readListingPart(const QString& requestId, std::string_view text);
    void takeListingPart(const QString& requestId, std::expected<FileListingPart, QString> part);
    void joinListing(const QString& requestId, std::optional<QString> path);
    void refuseListing(const QString& requestId);
    void logRefusedEntries(const PendingListing& listing);
    void update(const std::function<void(FileTransferState& state)>& apply, std::optional<QString> error = {});
    void updateTransfer(const QString& id, const std::function<void(TransferInfo& info)>& apply);

    // transfers (file_transfer_transfers.cpp)
    ContextHandle startContext(const QString& id, const QString& fileName, const QString& localPath,
                               const QString& remotePath, bool isUpload, std::uint64_t totalSize, Progress progress);
    // Counts the bytes moved so far; the caller's callback and the transfer list hear of it at
    // most every 150 ms, or at once when `now`.
    void setProgress(Context& context, std::uint64_t bytes, bool now = false);
    void publishProgress(const Context& context);
    void handleChunk(std::span<const std::byte> frame);
    std::unique_ptr<DownloadFileWriter> makeWriter(const ContextHandle& context);
    void acknowledgeWritten(Context& context, std::uint64_t written);
    void handleWriteFailure(Context& context, const QString& reason);
    void refuseChunks(ContextHandle context, const QString& error);
    QCoro::Task<FileTransferResult<void>> awaitDownload(ContextHandle context);
    void completeTransfer(const QString& id);
    QCoro::Task<> finishDownload(ContextHandle context);
    void markCompleted(Context& context);
    void failTransfer(const QString& id, const QString& error);
    void markFailed(Context& context, const QString& error);
    static void abortDownload(Context& context);
    bool isLive(const QString& id) const { return contexts_.contains(id); }
    QCoro::Task<FileTransferResult<void>> downloadOverSameLan(ContextHandle context, QString remotePath);
    QCoro::Task<FileTransferResult<void>> downloadOverChannel(ContextHandle context, QString remotePath);

    // uploads (file_transfer_uploads.cpp)
    QCoro::Task<FileTransferResult<void>> runUpload(QString localPath, std::optional<QString> remoteDirectory,
                                                    Progress progress);
    QCoro::Task<FileTransferResult<void>> uploadOverSameLan(ContextHandle context, QString path, TcpTransferKind kind);
    QCoro::Task<FileTransferResult<void>> uploadOverChannel(ContextHandle context, bool desktop);
    QCoro::Task<FileTransferResult<void>> sendFileStream(ContextHandle context);
    QCoro::Task<FileTransferResult<void>> drainBelow(ContextHandle context, std::uint64_t limit,
                                                     std::uint64_t& buffered, std::uint64_t sent);
    std::uint64_t pollBuffered(Context& context, std::uint64_t sent);

    Clock& clock_;
    const FileTransferBounds bounds_;
    // The host's unreadable file messages and chunks: a few lines a minute of each kind, then a count.
    PeerRefusalLog refusals_;
    TcpFileTransfer tcp_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    FileTransferState state_;
    ChannelHandle channel_;
    std::shared_ptr<AsyncEvent> dedicatedReady_ = std::make_shared<AsyncEvent>();
    bool dedicatedUnavailable_ = false;
    bool sameLanUnavailable_ = false;
    std::map<QString, PendingListing> listings_;
    // Listings asked for so far: the number of the latest.
    std::uint64_t listingsAsked_ = 0;
    SerialWorker listingReader_;
    std::map<QString, ContextHandle> contexts_;
};

}  // namespace lumaris::app
