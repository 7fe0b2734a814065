#pragma once

#include <QString>

#include <map>
#include <memory>

#include "core/clock.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/remote_session_notifier.hpp"

namespace lumaris::app {

// The family of file transfers keyed by the viewer session's id: the first read for a session
// creates its notifier, which the file browser and the remote view then share until the key is
// released. UI loop; `clock` must outlive it.
class FileTransferProvider {
public:
    explicit FileTransferProvider(Clock& clock, TcpFileTransfer::LocalAddresses localAddresses);
    FileTransferProvider(const FileTransferProvider&) = delete;
    FileTransferProvider& operator=(const FileTransferProvider&) = delete;

    FileTransferNotifier& notifierFor(const QString& sessionId);
    // Disposes and forgets the notifier of `sessionId`, if there is one.
    void release(const QString& sessionId);

private:
    Clock& clock_;
    TcpFileTransfer::LocalAddresses localAddresses_;
    std::map<QString, std::unique_ptr<FileTransferNotifier>> notifiers_;
};

// Hands `files` the session's current file channel, or, while it has none, the next one it gets.
void attachSessionFileChannel(RemoteSessionNotifier& session, FileTransferNotifier& files);

}  // namespace lumaris::app
