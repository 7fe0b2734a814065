/*
 * Closes data channels that the remote viewer opens on a peer connection and ends the connection
 * when their number reaches the limit. The count lives in the connected lambda, so each call of
 * the function starts its own count at zero.
 */
#include "host/host_viewer_opened_channels.hpp"

#include "host/host_service_log.hpp"

namespace lumaris::app {

void closeChannelsTheViewerOpens(webrtc::PeerConnection& peer, QObject* context, QString label,
                                 std::function<void()> endConnection) {
    QObject::connect(
        &peer, &webrtc::PeerConnection::dataChannelReceived, context,
        [context, label = std::move(label), endConnection = std::move(endConnection),
         opened = 0](const std::shared_ptr<webrtc::DataChannel>& channel) mutable {
            if (!channel) return;
            channel->close();
            ++opened;
            if (opened == 1) {
                qCWarning(hostServiceLog).noquote()
                    << QStringLiteral(
                           "Closing data channel %1 that the viewer opened, and any more it opens on this "
                           "connection: the host opens every channel itself")
                           .arg(QString::fromStdString(channel->label()));
            }
            // Testing for equality makes the ending run once: with a limit of 8, the eighth
            // channel passes this line, while a ninth is closed above and returns here.
            if (opened != kViewerOpenedChannelLimit) return;
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Ending the %1 peer connection: its viewer opened %2 data channels of its own")
                       .arg(label)
                       .arg(kViewerOpenedChannelLimit);
            QMetaObject::invokeMethod(context, endConnection, Qt::QueuedConnection);
        });
}

}  // namespace lumaris::app
