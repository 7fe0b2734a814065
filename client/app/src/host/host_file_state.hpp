#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/async_event.hpp"
#include "core/clock.hpp"
#include "data_channel.hpp"
#include "host/host_file_error.hpp"
#include "host/host_file_root.hpp"
#include "host/host_file_upload_sink.hpp"
#include "host/host_upload_journal.hpp"
#include "host/host_viewer_records.hpp"

namespace lumaris::app {

// Where the viewer may browse and where Desktop uploads go. An empty home refuses every path.
struct HostFileLocations {
    std::string home;
    std::string desktop;
    // Where the uploads being received are listed, so that the next start removes what a crash
    // left of them; nothing is listed when empty. The folder above the journal's that the user
    // chose (an XDG base directory) is `uploadJournalTrusted`, as for openOwnDirectory.
    std::string uploadJournal = {};
    std::string uploadJournalTrusted = {};
    // The program's own configuration, data and cache directories, out of the viewer's reach.
    std::vector<std::string> programDirectories = {};
};

// An upload receiving chunks; one to the Desktop is answered with the desktop messages.
struct HostActiveUpload {
    std::unique_ptr<LocalHostUploadSink> sink;
    bool toDesktop = false;
};

// A running download: its flag, set when the viewer cancels it or leaves, and how far the sender
// may run ahead of what the viewer reported as written to its disk (no bound without a window).
struct HostActiveDownload {
    std::shared_ptr<AsyncEvent> cancelled = std::make_shared<AsyncEvent>();
    std::optional<std::uint64_t> window;
    // Only grows.
    std::uint64_t acknowledged = 0;

    // Whether `sent` bytes would be further beyond what was acknowledged than the window allows.
    bool holdsBack(std::uint64_t sent) const { return window && sent > acknowledged + *window; }
};

// What the file service's handlers and its running downloads share. Downloads hold it, so it
// outlives the service while they finish. UI thread.
struct HostFileState {
    HostFileState(Clock& clock, const HostFileLocations& locations, std::shared_ptr<HostViewerRecords> records);

    Clock& clock;
    // Every record that a viewer's request leads to goes through it, at any level, under the
    // viewer that owns the file channel.
    std::shared_ptr<HostViewerRecords> records;
    QString viewerId;
    HostFileRoot root;
    std::string desktop;
    // Before the uploads, which it outlives.
    HostUploadJournal uploadJournal;
    // The current file channel: the file-only companion's "file-bulk", or the main "file".
    std::shared_ptr<webrtc::DataChannel> fileChannel;
    std::map<std::string, HostActiveUpload> activeUploads;
    std::set<std::string> startingUploads;
    std::map<std::string, std::shared_ptr<HostActiveDownload>> activeDownloads;

    bool isCurrentAndOpen(const webrtc::DataChannel& channel) const;
    // Logs `line` through `records` under its fixed `kind`, as the current viewer's.
    void record(QtMsgType level, const char* kind, const std::string& line);
    // Where an upload named `fileName` goes on the desktop, which is made when missing.
    HostFileResult<std::string> desktopDestination(const std::string& fileName) const;
    // Sends only on the current, open file channel, without waiting; a failure is logged and
    // returned, as is a channel that is not the current one or not open.
    HostFileResult<void> sendSafe(const webrtc::DataChannel& channel, const nlohmann::ordered_json& message);
    HostFileResult<void> sendSafe(const webrtc::DataChannel& channel, const std::string& text);
};

// Sends one control message on `channel`; fails when it is not open or the engine refuses it.
HostFileResult<void> sendFileMessageOn(webrtc::DataChannel& channel, const nlohmann::ordered_json& message);
HostFileResult<void> sendFileChunkOn(webrtc::DataChannel& channel, std::span<const std::byte> chunk);

}  // namespace lumaris::app
