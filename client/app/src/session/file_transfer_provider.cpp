/*
 * Keeps one file transfer notifier per session id, made on first use and destroyed on release, and
 * connects it to the session's file channel either at once or through a listener.
 */
#include "session/file_transfer_provider.hpp"

#include <QPointer>

namespace lumaris::app {

FileTransferProvider::FileTransferProvider(Clock& clock, TcpFileTransfer::LocalAddresses localAddresses)
    : clock_(clock), localAddresses_(std::move(localAddresses)) {}

FileTransferNotifier& FileTransferProvider::notifierFor(const QString& sessionId) {
    auto& notifier = notifiers_[sessionId];
    if (!notifier) notifier = std::make_unique<FileTransferNotifier>(clock_, localAddresses_);
    return *notifier;
}

void FileTransferProvider::release(const QString& sessionId) {
    notifiers_.erase(sessionId);
}

void attachSessionFileChannel(RemoteSessionNotifier& session, FileTransferNotifier& files) {
    if (session.fileChannel()) {
        files.setFileChannel(session.fileChannel());
        return;
    }
    // The listener can outlive `files`; QPointer turns null once the notifier is destroyed, so a
    // later channel is dropped.
    const QPointer<FileTransferNotifier> target(&files);
    session.setFileChannelListener([target](std::shared_ptr<webrtc::DataChannel> channel, bool) {
        if (target) target->setFileChannel(std::move(channel));
    });
}

}  // namespace lumaris::app
