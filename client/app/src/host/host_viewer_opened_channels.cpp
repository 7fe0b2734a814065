#include "host/host_viewer_opened_channels.hpp"

#include <utility>

#include "host/host_service_log.hpp"

namespace lumaris::app {

void closeChannelsTheViewerOpens(webrtc::PeerConnection& peer, QObject* context) {
    QObject::connect(&peer, &webrtc::PeerConnection::dataChannelReceived, context,
                     [logged = false](const std::shared_ptr<webrtc::DataChannel>& channel) mutable {
                         if (!channel) return;
                         if (!std::exchange(logged, true)) {
                             qCWarning(hostServiceLog).noquote()
                                 << QStringLiteral(
                                        "Closing data channel %1 that the viewer opened, and any more it "
                                        "opens on this connection: the host opens every channel itself")
                                        .arg(QString::fromStdString(channel->label()));
                         }
                         channel->close();
                     });
}

}  // namespace lumaris::app
