#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/clipboard_io.hpp"
#include "core/clock.hpp"
#include "data_channel.hpp"
#include "host/host_clipboard_sync.hpp"
#include "host/host_lifecycle.hpp"
#include "host/host_monitor_selection.hpp"
#include "host/host_viewer_records.hpp"

namespace lumaris::app {

class HostWebRtcTransport;

struct HostClipboardServiceParts {
    Clock& clock;
    // Where what the viewer's clipboard messages lead to is logged.
    HostViewerRecords& records;
    // The settings' switch, read at every start.
    std::function<bool()> clipboardSyncEnabled;
    // Made at the first start that the settings allow, not before: the desktop clipboard needs
    // the GUI application.
    std::function<std::unique_ptr<ClipboardIo>()> makeIo;
    // Monitor requests on the clipboard companion; ignored without it.
    HostMonitorSelection* monitors = nullptr;
};

// Host mode's clipboard synchronisation with the viewer that owns the clipboard channel (the main
// connection's "input-reliable" or the data companion's "clipboard"): one synchronisation per
// opened channel, which delivers only while its lifecycle and its channel are current. UI thread;
// the parts must outlive it.
class HostClipboardService {
public:
    explicit HostClipboardService(HostClipboardServiceParts parts);
    ~HostClipboardService();

    // The lifecycle and the transport, once they exist; before any channel opens.
    void attach(const HostLifecycle& lifecycle, const HostWebRtcTransport& transport);

    // The clipboard channel opened (with the lifecycle generation of its connection) or went.
    void startClipboardSync(webrtc::DataChannel& channel, std::int64_t generation);
    void stopClipboardSync();
    // The transport's clipboard-channel handler: start on the current lifecycle, or stop.
    void clipboardChannelChanged(webrtc::DataChannel* channel);

    // A text of the clipboard companion: monitor requests or clipboard messages.
    void handleDataChannelText(const QString& text, webrtc::DataChannel& channel);
    // A clipboard message of the main connection's input channel; true when consumed.
    bool handleClipboardMessage(const QJsonObject& message);

    HostClipboardSync* clipboardSync() const { return clipboardSync_.get(); }

private:
    Clock& clock_;
    HostViewerRecords& records_;
    std::function<bool()> clipboardSyncEnabled_;
    std::function<std::unique_ptr<ClipboardIo>()> makeIo_;
    HostMonitorSelection* monitors_;
    const HostLifecycle* lifecycle_ = nullptr;
    const HostWebRtcTransport* transport_ = nullptr;
    std::unique_ptr<ClipboardIo> io_;
    std::unique_ptr<HostClipboardSync> clipboardSync_;
};

}  // namespace lumaris::app
