#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/async_event.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_image_chunk_reassembler.hpp"
#include "core/clipboard_io.hpp"
#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"
#include "core/settings_notifier.hpp"
#include "data_channel.hpp"
#include "session/clipboard_snapshot.hpp"

namespace lumaris::app {

enum class ClipboardSendFailure {
    Superseded,
    LegacyFrameTooLarge,
    ClosedDuringImage,
    ClosedWhileDraining,
    SendBufferStalled,
    // The engine refused a message or the image could not be cut; the detail says why.
    Refused,
};

struct ClipboardSendError {
    ClipboardSendFailure failure;
    QString detail;

    // "Clipboard snapshot was superseded by a remote update" and its siblings.
    QString message() const;
};

// What the clipboard synchronisation reads of its viewer session.
struct RemoteSessionClipboardContext {
    Clock& clock;
    AsyncQuiescenceTracker& tracker;
    const SettingsNotifier& settings;
    // Disposed, closing, or the tracker closed: nothing new starts.
    std::function<bool()> sessionWorkBlocked;
    std::function<bool()> disposed;
    // The desktop clipboard, made at its first use (it needs the GUI application); none leaves
    // the session without a clipboard.
    std::function<std::unique_ptr<ClipboardIo>()> makeIo;
    // Bytes waiting in a channel's send buffer.
    std::function<std::uint64_t(const webrtc::DataChannel& channel)> bufferedAmount =
        [](const webrtc::DataChannel& channel) { return channel.bufferedAmount(); };
};

// The viewer's clipboard mirror for one session: a 700-ms poll of the local clipboard sends what
// changed to the host, and the host's "clipboard" messages are applied one at a time, in arrival
// order; chunks are gathered as they come, and of the whole updates at most
// kMaximumWaitingUpdates wait, so that a host cannot make the viewer hold more. The poll reads the clipboard only once
// it may have changed since the content the last poll dealt with. An epoch raised by every incoming update and an apply
// token keep a local snapshot from being sent once a remote update overtook it; a transport generation raised on stop
// drops the updates still queued. Lives on the UI loop; it may be destroyed while its work is suspended.
class RemoteSessionClipboard {
public:
    using Channel = std::shared_ptr<webrtc::DataChannel>;
    // The channel that carries clipboard messages now; none, or one not open, sends nothing.
    using Transport = std::function<Channel()>;

    // Beside a GameStream session the companion transport decides what the setting turns on.
    struct CompanionHooks {
        std::function<bool()> companionStarted;
        std::function<void()> startCompanionTransport;
        // The companion's channel, which synchronisation is started against when it is open.
        Transport transport;
    };

    static constexpr std::chrono::milliseconds kPollPeriod{700};
    static constexpr qsizetype kLargestSingleMessageImage = 43'008;
    static constexpr qsizetype kLargestFrameBytes = 61'440;
    static constexpr qsizetype kLargestIncomingImageData = 8'387'584;
    static constexpr std::uint64_t kDrainStartBytes = 524'288;
    static constexpr std::uint64_t kDrainTargetBytes = 131'072;
    static constexpr std::chrono::milliseconds kDrainCheckInterval{5};
    static constexpr std::chrono::seconds kDrainStallLimit{15};
    static constexpr qsizetype kBytesBetweenDrains = 131'072;
    // Whole updates of the host waiting for their turn; more drop the oldest waiting.
    static constexpr std::size_t kMaximumWaitingUpdates = 4;

    explicit RemoteSessionClipboard(RemoteSessionClipboardContext context);

    // Starts or restarts the poll against `transport`; the first poll comes one period later.
    void startClipboardSync(Transport transport);
    // Stops the poll and invalidates queued and running work.
    void stopClipboardSync();
    // One decoded "clipboard" message of the host, applied after those before it.
    void enqueueIncomingClipboard(const QJsonObject& message);
    // Follows the clipboard-sync setting while the companion transport is in use; installed once.
    void watchClipboardSettingForCompanion(CompanionHooks hooks);
    void releaseClipboardSettingWatch();

    // One poll, or the one in flight.
    QCoro::Task<> pollClipboard();
    bool isRunning() const { return pollTimer_ != nullptr; }
    // Chunked contents of the host under way.
    std::size_t partialIncomingContents() const { return reassembler_.partialImageCount(); }

private:
    using Lifetime = std::weak_ptr<void>;
    using ApplyToken = std::shared_ptr<int>;
    using SendResult = std::expected<void, ClipboardSendError>;

    bool syncEnabled() const { return context_.settings.settings().clipboardSync; }
    ClipboardIo* io();
    Channel transport() const;
    void armPoll();
    void onSettingsChanged(const AppSettings& settings);

    // remote_session_clipboard_send.cpp
    QCoro::Task<> runPoll(std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> runClipboardPoll();
    QCoro::Task<std::expected<std::optional<ClipboardSnapshot>, QString>> readLocalClipboard();
    QCoro::Task<SendResult> sendClipboard(ClipboardSnapshot snapshot, std::int64_t epoch);
    // In one message, or in chunks when it is longer than one message carries.
    QCoro::Task<SendResult> sendTextSnapshot(Channel channel, QString text, std::int64_t epoch);
    SendResult sendSingleImage(webrtc::DataChannel& channel, const QByteArray& png, std::int64_t epoch);
    // In chunks in order, pausing for the send buffer to drain, while the snapshot stays current.
    QCoro::Task<SendResult> sendChunks(Channel channel, QByteArray content, ClipboardChunkFormat format,
                                       std::int64_t epoch);
    QCoro::Task<SendResult> drainClipboardSendBuffer(Channel channel);
    SendResult ensureSnapshotIsCurrent(std::int64_t epoch) const;

    // remote_session_clipboard_apply.cpp
    // One update of the host's waiting for its turn: a message, or the chunks of a whole content.
    using IncomingUpdate = std::variant<QJsonObject, ClipboardImageChunkResult>;
    // A chunk of the host's: the completed chunks once its last one came; rejections are logged.
    std::optional<ClipboardImageChunkResult> addIncomingChunk(const QJsonObject& message);
    // Applies the waiting updates one at a time, each on a later turn, while `generation` lasts.
    QCoro::Task<> applyWaitingUpdates(std::int64_t generation);
    QCoro::Task<> applyIncomingClipboard(IncomingUpdate update, ApplyToken token);
    // Writes a text or a PNG whose hash is known, remembering the hash first.
    QCoro::Task<> applyIncomingSnapshot(ClipboardSnapshot incoming, ApplyToken token);

    RemoteSessionClipboardContext context_;
    // The host's refused chunks: a few lines a minute of each kind, then a count.
    PeerRefusalLog refusals_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::unique_ptr<ClipboardIo> io_;
    bool ioMade_ = false;
    Transport transport_;
    std::unique_ptr<ClockTimer> pollTimer_;
    std::optional<QString> lastHash_;
    // The clipboard's change count when a poll last dealt with its content.
    std::optional<std::uint64_t> handledChanges_;
    std::shared_ptr<AsyncEvent> pollFlight_;
    ClipboardImageChunkReassembler reassembler_;
    std::deque<IncomingUpdate> waitingUpdates_;
    bool applyingUpdates_ = false;
    std::int64_t transportGeneration_ = 0;
    std::int64_t epoch_ = 0;
    ApplyToken applyToken_;
    // Receives the settings' changes while the watch is installed.
    std::unique_ptr<QObject> settingWatch_;
    CompanionHooks companionHooks_;
};

}  // namespace lumaris::app
