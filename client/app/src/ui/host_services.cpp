/*
 * Builds the objects that make up host mode and wires them together. The order of construction
 * follows the references each one takes: the transport comes first, the clipboard service and the
 * control relay take the transport, and the host service takes the viewer service. Links that
 * point from an earlier object to a later one are made at the end through attach(). Members are
 * destroyed in reverse order of declaration, so the header's order matters as much as the one
 * here.
 */
#include "ui/host_services.hpp"

#include <QStandardPaths>

#include "core/system_clipboard_io.hpp"
#include "host/host_user_files.hpp"
#include "ui/program_directories.hpp"

namespace lumaris::app {

// Starts from the user's home and Desktop, then puts the upload journal into the program's data
// directory and lists the configuration, data and cache directories as the program's own.
HostFileLocations HostServicesParts::userFileLocations() {
    HostFileLocations locations = hostUserFileLocations(
        hostUserHome(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString());
    const ProgramDirectories program = programDirectories();
    locations.uploadJournal = (program.data.path + QStringLiteral("/host_uploads_in_progress")).toStdString();
    locations.uploadJournalTrusted = program.data.trusted.toStdString();
    for (const ProgramDirectory* directory : {&program.configuration, &program.data, &program.cache}) {
        locations.programDirectories.push_back(directory->path.toStdString());
    }
    return locations;
}

// The initialisers run in the header's order of declaration, so records_ is already filled when
// files_ takes it.
HostServices::HostServices(HostServicesParts parts)
    : records_(std::make_shared<HostViewerRecords>(parts.clock)),
      power_(parts.native),
      captureCircuit_(parts.native),
      gameStream_(gameStreamHostControllerForOperatingSystem(parts.messenger, parts.clock)),
      captureService_(parts.clock, parts.captureService),
      files_(parts.clock, parts.files, std::nullopt, records_) {
    // The handlers reach clipboard_ and relay_ through this when they are called, not now: both
    // pointers are still null here and are filled further down in this constructor. Copying the
    // pointers into the lambdas would keep the nulls.
    HostWebRtcChannelHandlers handlers{
        .fileChannel = [this](std::shared_ptr<webrtc::DataChannel> channel,
                              const QString& viewerId) { files_.setFileChannel(std::move(channel), viewerId); },
        .clipboard = [this](const QString& text,
                            webrtc::DataChannel& channel) { clipboard_->handleDataChannelText(text, channel); },
        .clipboardMessage = [this](const QJsonObject& message) { clipboard_->handleClipboardMessage(message); },
        .clipboardChannel = [this](webrtc::DataChannel* channel) { clipboard_->clipboardChannelChanged(channel); },
        .abortFileTransfers = [this]() -> QCoro::Task<> {
            files_.releaseTransfers();
            co_return;
        },
        .gameStreamControl =
            [this](QJsonObject payload, std::int64_t generation) {
                return relay_->handleRequest(std::move(payload), generation);
            },
    };
    transport_ = std::make_unique<HostWebRtcTransport>(HostWebRtcTransportParts{
        .peers = parts.peers,
        .signaling = parts.signaling,
        .captureCircuit = captureCircuit_,
        .native = parts.native,
        .clock = parts.clock,
        .records = *records_,
        .handlers = std::move(handlers),
        .peerConfiguration = std::move(parts.peerConfiguration),
    });
    clipboard_ = std::make_unique<HostClipboardService>(HostClipboardServiceParts{
        .clock = parts.clock,
        .records = *records_,
        .clipboardSyncEnabled = std::move(parts.clipboardSyncEnabled),
        .makeIo = [] { return std::make_unique<SystemClipboardIo>(); },
        .monitors = transport_.get(),
    });
    relay_ = std::make_unique<HostGameStreamControlRelay>(HostGameStreamControlRelayParts{
        .signaling = parts.signaling,
        .gameStream = gameStream_,
        .monitors = *transport_,
        .records = *records_,
    });
    // The parts are a parameter and end with the constructor, so the lambda below captures the
    // bridge itself and not the structure that names it.
    NativeBridge& native = parts.native;
    viewers_ = std::make_unique<HostViewerService>(HostViewerServiceParts{
        .signaling = parts.signaling,
        .gameStream = gameStream_,
        .captureCircuit = captureCircuit_,
        .power = power_,
        .displayAsleep = [&native] { return native.isDisplayAsleep(); },
        .captureService = captureService_,
        .media = *transport_,
        .clock = parts.clock,
        .records = *records_,
    });
    host_ = std::make_unique<HostService>(HostServiceParts{
        .signaling = parts.signaling,
        .gameStream = gameStream_,
        .power = power_,
        .native = parts.native,
        .viewers = *viewers_,
        .clock = parts.clock,
        .hostName = std::move(parts.hostName),
    });
    // Each of these services needs one that was built after it, so it can get that reference only
    // now. An object added to this circle has to be attached here too, once everything it refers
    // to exists.
    viewers_->attach(*host_);
    transport_->attach(*viewers_, *host_, [host = host_.get()] { return host->hostingStopped(); });
    relay_->attach(*viewers_, *host_);
    clipboard_->attach(*host_, *transport_);
    // Declared last in the class, so it goes first, while the host service it refers to still
    // exists.
    memoryRelease_ = std::make_unique<HostMemoryRelease>(*host_, parts.clock);
}

HostServices::~HostServices() = default;

}  // namespace lumaris::app
