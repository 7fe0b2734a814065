/*
 * Asks the host to open a separate connection for files and records which file channel is in use.
 * The request goes out through signaling when startFileTransport is called, or over a legacy
 * channel once that channel has opened. Both routes share filePeerRequested_, so while it is set
 * neither sends a second request. A route that fails to send clears it again, which lets a later
 * call retry.
 */
#include "core/clock_delay.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// How the viewer asks the host for the isolated file transport: on demand through signaling, or
// once per session through the legacy "file" channel of the main connection.
namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kLegacyChannelOpenWait{10};
constexpr std::chrono::milliseconds kLegacyChannelPoll{50};

bool isOpenChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
    return channel && channel->state() == webrtc::DataChannelState::Open;
}

}  // namespace

std::expected<void, QString> RemoteSessionNotifier::startFileTransport() {
    if (sessionWorkBlocked()) return std::unexpected(QStringLiteral("Remote session is closing"));
    // Success here means the transport is open or already asked for, not that a transfer can start
    // at once.
    if (isOpenChannel(fileChannel_) || filePeerRequested_) return {};
    if (!services_.signaling.isConnected()) return std::unexpected(QStringLiteral("Signaling is not connected"));
    ensureSideTransportSignaling();
    // Raised before the checks and the send, so each failure below has to lower it again or later
    // calls would return success without asking.
    filePeerRequested_ = true;
    const auto host = boundHostId();
    const auto session = boundSessionId();
    if (!host || !session || session->isEmpty()) {
        filePeerRequested_ = false;
        return std::unexpected(QStringLiteral("File transport has no accepted session epoch"));
    }
    if (const auto sent = services_.signaling.startFileTransport(*host, *session); !sent) {
        filePeerRequested_ = false;
        return std::unexpected(sent.error().message);
    }
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Requested on-demand STUN/ICE file transport from ") + *host;
    return {};
}

void RemoteSessionNotifier::assignFileChannel(ChannelHandle channel, bool isolated) {
    // A legacy channel must not displace an open one while an isolated peer exists.
    if (!isolated && file_.peer && isOpenChannel(fileChannel_)) return;
    fileChannel_ = channel;
    qCInfo(remoteSessionLog).noquote() << (isolated ? QStringLiteral("Isolated") : QStringLiteral("Legacy")) +
                                              QStringLiteral(" file channel assigned");
    if (fileChannelListener_) fileChannelListener_(channel, isolated);
    // Past this point the channel is legacy and no request has been made yet in this session.
    if (isolated || filePeerRequested_) return;
    filePeerRequested_ = true;
    tracker_.track(requestIsolatedFilePeer(std::move(channel)));
}

QCoro::Task<> RemoteSessionNotifier::requestIsolatedFilePeer(ChannelHandle legacy) {
    const Lifetime lifetime = lifetime_;
    const auto deadline = clock_.steadyNow() + kLegacyChannelOpenWait;
    // Polls every 50 ms for up to 10 s, about 200 rounds, and also stops as soon as another
    // channel takes the place of this one.
    while (fileChannel_ == legacy && !isOpenChannel(legacy)) {
        if (clock_.steadyNow() >= deadline) {
            filePeerRequested_ = false;
            qCWarning(remoteSessionLog) << "Legacy file channel did not open for file-peer request";
            co_return;
        }
        co_await clockDelay(clock_, kLegacyChannelPoll);
        // The lifetime is tested first, since after the wait the notifier may be gone and its
        // members must not be touched.
        if (lifetime.expired() || sessionWorkBlocked()) co_return;
    }
    // The wait ended because another channel took over and a file peer exists, so asking again
    // would be pointless.
    if (fileChannel_ != legacy && file_.peer) co_return;
    if (sessionWorkBlocked()) co_return;
    if (const auto sent = legacy->send(R"({"type":"file_peer_request"})"); !sent) {
        filePeerRequested_ = false;
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Failed to request isolated file transport: ") +
                                                     QString::fromStdString(sent.error().message());
        co_return;
    }
    if (!sessionWorkBlocked()) qCInfo(remoteSessionLog) << "Requested isolated STUN/ICE file transport";
}

}  // namespace lumaris::app
