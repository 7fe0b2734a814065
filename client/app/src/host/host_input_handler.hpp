#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

#include "core/remote_input_key_ledger.hpp"
#include "host/host_input_injector.hpp"
#include "host/host_viewer_records.hpp"

namespace lumaris::webrtc {
class DataChannel;
}

namespace lumaris::app {

// Where the messages of the input channels that are not input go; each may be left empty. The
// channel is the one for replies, and may be none.
struct HostInputRoutes {
    std::function<void(const QJsonObject& message, webrtc::DataChannel* replies)> quality;
    std::function<void(const QJsonObject& message, webrtc::DataChannel* replies)> monitorControl;
    std::function<void(webrtc::DataChannel* replies)> displayModes;
    std::function<void(const QJsonObject& message)> clipboard;
};

// Turns the JSON texts of a WebRTC viewer's input channels into pointer and keyboard events of
// this host, releasing modifier keys that the viewer no longer holds (the ledger's rules), and
// routes quality, monitor, display-mode and clipboard messages. A message that cannot be read is
// dropped and logged as a refusal of the viewer; what it injected before that stays. UI thread;
// the injector, ledger and records must outlive it.
class HostInputHandler {
public:
    HostInputHandler(HostInputInjector& injector, RemoteInputKeyLedger& ledger, HostInputRoutes routes,
                     HostViewerRecords& records);

    // A text of `viewerId`'s input channels.
    void handle(const QString& viewerId, const QString& text, webrtc::DataChannel* replies);

private:
    HostInputInjector& injector_;
    RemoteInputKeyLedger& ledger_;
    HostInputRoutes routes_;
    HostViewerRecords& records_;
};

}  // namespace lumaris::app
