/*
 * Matches what arrives on the host's file channel with the listings and transfers waiting for it.
 * A request is registered under an id, sent, and awaited through a shared result; incoming text
 * finds the record by that id and settles it. Listing parts take a detour over a worker, which
 * parses them in order and finally joins them. The maps, the channel and the published state
 * belong to the UI loop and carry no lock. Coroutines and worker completions can resume after
 * disposal, so they hold a weak reference to lifetime_ and test it before touching members.
 */
#include "session/file_transfer_notifier.hpp"

#include <QUuid>

#include "core/async_result_wait.hpp"
#include "core/clock_delay.hpp"
#include "session/file_chunk_frame.hpp"
#include "session/file_message_head.hpp"
#include "session/file_transfer_log.hpp"

namespace lumaris::app {
namespace {

bool isDedicated(const webrtc::DataChannel& channel) {
    return channel.label() == "file-bulk";
}

bool isOpen(const std::shared_ptr<webrtc::DataChannel>& channel) {
    return channel && channel->state() == webrtc::DataChannelState::Open;
}

// A missing key and a value that is no string both give an empty string, so callers need no
// separate check for either.
QString textOf(const nlohmann::json& message, const char* key) {
    const auto field = message.find(key);
    return field != message.end() && field->is_string() ? QString::fromStdString(field->get<std::string>()) : QString();
}

const QString kTransportDisconnected = QStringLiteral("File transport disconnected");

FileTransferError listingTooLarge() {
    return fileTransferFailure(QStringLiteral("Directory listing is too large"));
}

}  // namespace

FileTransferNotifier::FileTransferNotifier(Clock& clock, TcpFileTransfer::LocalAddresses localAddresses,
                                           QObject* parent, FileTransferBounds bounds)
    : QObject(parent),
      clock_(clock),
      bounds_(bounds),
      refusals_(clock, fileTransferLog()),
      tcp_(clock, std::move(localAddresses)) {}

FileTransferNotifier::~FileTransferNotifier() {
    // Disposing here settles the waiters while the maps and the other members still exist.
    dispose();
}

void FileTransferNotifier::dispose() {
    // Waiters resume below; they find the notifier gone and touch nothing of it.
    lifetime_.reset();
    const FileTransferError disposed = fileTransferDisposed();
    // Both maps are emptied before anything in them is settled, so code resumed by a settle cannot
    // change a container that is being walked. A second dispose finds them empty.
    const auto contexts = std::exchange(contexts_, {});
    for (const auto& [id, context] : contexts) {
        abortDownload(*context);
        context->ready->settle(std::unexpected(disposed));
        context->done->settle(std::unexpected(disposed));
    }
    const auto listings = std::exchange(listings_, {});
    for (const auto& [id, listing] : listings) listing.result->settle(std::unexpected(disposed));
}

void FileTransferNotifier::setFileChannel(std::shared_ptr<webrtc::DataChannel> channel) {
    if (!channel || !lifetime_) return;
    const bool dedicated = isDedicated(*channel);
    // A legacy channel does not displace a dedicated one that is open, but it may replace one that
    // has closed.
    if (channel_ && isDedicated(*channel_) && isOpen(channel_) && !dedicated) return;
    if (channel != channel_) sameLanUnavailable_ = false;
    if (dedicated) {
        dedicatedReady_->set();
    } else if (channel_ && channel_ != channel) {
        // A legacy channel taking the place of another starts the wait for a dedicated one afresh:
        // the new event is unset, and an earlier timeout or "unavailable" report no longer counts.
        // The very first channel keeps the event as it is, since the host's status may already
        // have set it.
        dedicatedReady_ = std::make_shared<AsyncEvent>();
        dedicatedUnavailable_ = false;
    }
    // Connecting the same channel twice would handle each of its messages twice.
    if (channel == channel_) return;
    channel_ = channel;
    // The handlers capture a plain pointer, since a shared one stored in the channel's own
    // connection would keep the channel alive. It serves for comparison alone. The previous
    // channel's connections stay in place, so transfers begun on it still get their messages.
    const webrtc::DataChannel* raw = channel.get();
    connect(raw, &webrtc::DataChannel::stateChanged, this, [this, raw](webrtc::DataChannelState state) {
        if (state == webrtc::DataChannelState::Closing || state == webrtc::DataChannelState::Closed)
            handleChannelClosed(raw);
    });
    connect(raw, &webrtc::DataChannel::messageReceived, this, [this](const webrtc::DataChannelMessage& message) {
        if (message.isBinary())
            handleChunk(message.binary());
        else
            handleText(message.text());
    });
    // The engine delivers no message over its limit, which is the size the connection announced.
    connect(raw, &webrtc::DataChannel::oversizedMessageRefused, this, [this] {
        static const QString kKind = QStringLiteral("Dropping oversized file message");
        refusals_.refuse({}, kKind, kKind);
    });
    qCInfo(fileTransferLog) << "File channel connected";
}

void FileTransferNotifier::handleChannelClosed(const webrtc::DataChannel* channel) {
    // Listings fail only with the current channel, whereas a transfer fails with the channel it
    // was started on, which may be an older one.
    if (channel == channel_.get()) {
        const auto listings = std::exchange(listings_, {});
        for (const auto& [id, listing] : listings)
            listing.result->settle(std::unexpected(fileTransferFailure(kTransportDisconnected)));
    }
    // The handles are collected first so that the walk over contexts_ has ended before any waiter
    // resumes or failTransfer runs; they also keep the contexts alive through the loop.
    std::vector<ContextHandle> affected;
    for (const auto& [id, context] : contexts_)
        if (context->channel.get() == channel) affected.push_back(context);
    for (const ContextHandle& context : affected) {
        context->ready->settle(std::unexpected(fileTransferFailure(kTransportDisconnected)));
        context->done->settle(std::unexpected(fileTransferFailure(kTransportDisconnected)));
        failTransfer(context->id, QStringLiteral("Exception: ") + kTransportDisconnected);
    }
}

// Waits in two stages: up to 8 s for a dedicated channel, then up to 10 s for whichever channel is
// current to be open. Callers may therefore be held for about 18 s before they hear of a failure.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::ensureChannelReady() {
    const std::weak_ptr<void> lifetime = lifetime_;
    if (!(channel_ && isDedicated(*channel_)) && !dedicatedUnavailable_) {
        const auto ready = std::make_shared<AsyncResult<bool>>();
        // Turns the event into a result that can be awaited with a time limit. The event is also
        // set when the host reports the dedicated transport unavailable, which ends the wait
        // early.
        dedicatedReady_->whenSet([ready] { ready->settle(true); });
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto wait = awaitResultWithin(clock_, ready, kDedicatedWait);
        const auto waited = co_await std::move(wait);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        if (!waited) {
            // Remembered so that later calls skip the 8 s wait, until setFileChannel clears it.
            dedicatedUnavailable_ = true;
            qCInfo(fileTransferLog) << "Dedicated file transport unavailable; using legacy channel";
        }
    }
    const auto deadline = clock_.steadyNow() + kChannelWait;
    // channel_ is read anew on each pass because setFileChannel may swap it during the delay. The
    // open check precedes the deadline, so a channel that opened during the last delay is still
    // accepted.
    while (!isOpen(channel_)) {
        if (clock_.steadyNow() >= deadline) {
            co_return std::unexpected(fileTransferFailure(
                QStringLiteral("Not connected to the host (file channel closed). Reconnect and try again.")));
        }
        co_await clockDelay(clock_, kChannelPoll);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    }
    co_return {};
}

// Failures are logged and not returned: a caller whose message was dropped learns of it through
// its own time limit.
void FileTransferNotifier::sendMessage(const ChannelHandle& channel, const nlohmann::ordered_json& message) {
    if (!channel) {
        qCWarning(fileTransferLog) << "Cannot send message: file channel not ready";
        return;
    }
    if (!isOpen(channel)) {
        qCWarning(fileTransferLog) << "Cannot send message: file channel not open";
        return;
    }
    const std::string text = message.dump();
    if (const auto sent = channel->send(std::string_view(text)); !sent) {
        qCWarning(fileTransferLog).noquote()
            << QString::fromStdString("Failed to send file message: " + sent.error().message());
    }
}

void FileTransferNotifier::handleText(std::string_view text) {
    // Listing parts can be megabytes, so the UI loop reads just their head and leaves the full
    // parse to the worker.
    if (const auto head = readFileMessageHead(text); head && head->type == "list_response") {
        qCDebug(fileTransferLog).noquote() << QStringLiteral("Received file message: list_response");
        readListingPart(QString::fromStdString(head->requestId), text);
        return;
    }
    try {
        const nlohmann::json message = nlohmann::json::parse(text);
        const std::string type = message.at("type").get<std::string>();
        qCDebug(fileTransferLog).noquote() << QStringLiteral("Received file message: ") + QString::fromStdString(type);
        // Dispatched inside the try because a field of the wrong type, such as a text
        // `total_size`, throws there too and is then logged like unparsable text.
        dispatch(type, message);
    } catch (const std::exception& error) {
        static const QString kKind = QStringLiteral("Failed to parse file message");
        refusals_.refuse({}, kKind, kKind + QStringLiteral(": ") + QString::fromUtf8(error.what()));
    }
}

void FileTransferNotifier::dispatch(const std::string& type, const nlohmann::json& message) {
    const auto contextOf = [&](const char* key) -> ContextHandle {
        const auto found = contexts_.find(textOf(message, key));
        return found != contexts_.end() ? found->second : nullptr;
    };
    const auto hostError = [&] {
        const QString error = textOf(message, "error");
        return error.isEmpty() ? QStringLiteral("Unknown error") : error;
    };
    if (type == "file_peer_status") {
        const QString state = textOf(message, "state");
        if (state == u"unavailable" || state == u"error") {
            // The flag is set before the event, so a waiter released by it goes on with the
            // current channel and later calls do not wait.
            dedicatedUnavailable_ = true;
            dedicatedReady_->set();
        }
    } else if (type == "error") {
        // Extracting removes the record before it settles, so parts that arrive later find no
        // listing. An error for an unknown id is ignored.
        if (const auto pending = listings_.extract(textOf(message, "request_id")))
            pending.mapped().result->settle(std::unexpected(fileTransferFailure(hostError())));
    } else if (type == "transfer_start") {
        // Announced once: a second announcement would lift the bound on what may arrive.
        if (const ContextHandle context = contextOf("transfer_id"); context && !context->ready->isSettled()) {
            // An upload's length is the local file's, whatever the host announces.
            if (!context->isUpload) context->totalSize = message.value("total_size", std::uint64_t{0});
            context->ready->settle({});
            publishProgress(*context);
        }
    } else if (type == "desktop_upload_ready") {
        if (const ContextHandle context = contextOf("request_id")) context->ready->settle({});
    } else if (type == "transfer_complete") {
        completeTransfer(textOf(message, "transfer_id"));
    } else if (type == "desktop_upload_complete") {
        completeTransfer(textOf(message, "request_id"));
    } else if (type == "transfer_error") {
        if (contextOf("transfer_id")) failTransfer(textOf(message, "transfer_id"), hostError());
    } else if (type == "desktop_upload_error") {
        if (contextOf("request_id")) failTransfer(textOf(message, "request_id"), hostError());
    }
}

// A listing's parts are long: each is read on the worker, in the order they came, and only while
// its listing is awaited and its last part has not come.
void FileTransferNotifier::readListingPart(const QString& requestId, std::string_view text) {
    const auto pending = listings_.find(requestId);
    if (pending == listings_.end() || pending->second.joining) return;
    // Counted on arrival rather than after reading, so the parts still queued for the worker are
    // within the bound too. With the default of 64 << 20, a total of 67,108,864 bytes passes and
    // one more refuses the listing.
    pending->second.bytes += text.size();
    if (pending->second.bytes > bounds_.listingBytes) return refuseListing(requestId);
    const auto part = std::make_shared<std::expected<FileListingPart, QString>>();
    // The text is copied because the view belongs to the message being delivered, while the worker
    // reads it later.
    listingReader_.run([part, text = std::string(text)] { *part = readFileListingPart(text); },
                       [this, lifetime = std::weak_ptr<void>(lifetime_), requestId, part] {
                           if (!lifetime.expired()) takeListingPart(requestId, std::move(*part));
                       });
}

// The rest of the listing is not read: what came of it goes, and its parts still on their way
// find no listing to join.
void FileTransferNotifier::refuseListing(const QString& requestId) {
    // The listing must exist, as an empty node has no mapped value; both callers have just found
    // it.
    auto node = listings_.extract(requestId);
    logRefusedEntries(node.mapped());
    node.mapped().result->settle(std::unexpected(listingTooLarge()));
}

void FileTransferNotifier::logRefusedEntries(const PendingListing& listing) {
    if (listing.refused == 0) return;
    static const QString kKind = QStringLiteral("Refused listing entries with a name or path too long");
    refusals_.refuse({}, kKind, kKind + QStringLiteral(": %1 of %2").arg(listing.refused).arg(listing.path));
}

// The last part completes the listing; until then the latest listing's entries reach the state
// at most every 150 ms. A part that cannot be read leaves its listing to run into its time limit.
void FileTransferNotifier::takeListingPart(const QString& requestId, std::expected<FileListingPart, QString> part) {
    if (!part) {
        static const QString kKind = QStringLiteral("Failed to parse file message");
        refusals_.refuse({}, kKind, kKind + QStringLiteral(": ") + part.error());
    }
    const auto pending = listings_.find(requestId);
    // The listing may have ended while the worker read this part, by a timeout, a host error, a
    // refusal or a closed channel.
    if (pending == listings_.end()) return;
    PendingListing& listing = pending->second;
    if (!part || listing.joining) return;
    listing.entries += part->entries.size();
    listing.refused += part->refused;
    // Exactly 100,000 entries pass and 100,001 do not; those left out for their length are not
    // counted here. refuseListing destroys the record, so `listing` must not be used after it.
    if (listing.entries > kListingEntryLimit) return refuseListing(requestId);
    if (!part->entries.isEmpty()) listing.parts << std::move(part->entries);
    if (!part->more) {
        joinListing(requestId, std::move(part->path));
        return;
    }
    // Once listing 2 has been asked for, parts of listing 1 no longer reach the state, though
    // listing 1 still completes for its own caller.
    if (listing.number == listingsAsked_ && listing.throttle.admit()) {
        update([&](FileTransferState& state) {
            // QList shares its data on copy, so this hands over the parts without copying their
            // entries.
            state.arrivingDirectory = listing.parts;
            state.arrivingPath = part->path.value_or(listing.path);
            state.arrivingListing = listing.number;
        });
    }
}

// The entries become one list on the worker: the list of a large listing is megabytes that the
// loop would otherwise wait for.
void FileTransferNotifier::joinListing(const QString& requestId, std::optional<QString> path) {
    PendingListing& listing = listings_.find(requestId)->second;
    // Set before the worker starts, so that parts arriving or finishing after the last one are
    // turned away.
    listing.joining = true;
    logRefusedEntries(listing);
    const auto joined = std::make_shared<QList<FileEntry>>();
    listingReader_.run(
        [joined, parts = listing.parts, count = listing.entries] {
            joined->reserve(count);
            for (const QList<FileEntry>& part : parts) joined->append(part);
        },
        [this, lifetime = std::weak_ptr<void>(lifetime_), requestId, joined, path = std::move(path)] {
            if (lifetime.expired()) return;
            // No node is left when the time limit passed during the join; the joined list is then
            // dropped.
            if (auto node = listings_.extract(requestId))
                node.mapped().result->settle(Listing{std::move(*joined), path});
        });
}

void FileTransferNotifier::update(const std::function<void(FileTransferState& state)>& apply,
                                  std::optional<QString> error) {
    apply(state_);
    // Every update replaces the error, so one that passes none clears the message of an earlier
    // failure.
    state_.error = std::move(error);
    Q_EMIT stateChanged(state_);
}

// An unknown id changes no transfer, but stateChanged is still emitted and the error cleared.
void FileTransferNotifier::updateTransfer(const QString& id, const std::function<void(TransferInfo& info)>& apply) {
    update([&](FileTransferState& state) {
        for (TransferInfo& info : state.activeTransfers)
            if (info.id == id) apply(info);
    });
}

QCoro::Task<FileTransferResult<QList<FileEntry>>> FileTransferNotifier::listDirectory(QString path) {
    const std::weak_ptr<void> lifetime = lifetime_;
    std::uint64_t number = 0;
    // The entries that came of the latest listing go when it ends.
    const auto end = [this, &number](FileTransferState& state) {
        state.isLoading = false;
        // Zero means that no request was made yet, so a failure before that leaves the entries of
        // another listing alone.
        if (number != 0 && number == listingsAsked_) state.arrivingDirectory = {};
    };
    const auto fail = [this, &end](FileTransferError error) -> FileTransferResult<QList<FileEntry>> {
        update(end, error.text);
        return std::unexpected(std::move(error));
    };
    if (!lifetime_) co_return std::unexpected(fileTransferDisposed());
    const auto ready = co_await ensureChannelReady();
    // The notifier may be gone here, so this returns without `fail`, which would write to the
    // state.
    if (!alive(lifetime)) co_return std::unexpected(ready ? fileTransferDisposed() : ready.error());
    if (!ready) co_return fail(ready.error());
    // Numbered after the channel wait, so the latest number belongs to the request sent last, not
    // to the call made last.
    number = ++listingsAsked_;
    update([&](FileTransferState& state) {
        state.isLoading = true;
        state.arrivingDirectory = {};
        state.arrivingListing = number;
    });
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Registered before sending, so that the answer finds its record. The copied pointer keeps the
    // result alive once the record is extracted from the map.
    const auto pending = listings_.try_emplace(requestId, clock_, number, path).first->second.result;
    sendMessage(channel_,
                {{"type", "list_directory"}, {"request_id", requestId.toStdString()}, {"path", path.toStdString()}});
    // The 10 s cover the whole answer, including its parts and the join, and do not restart with
    // each part.
    auto wait = awaitResultWithin(clock_, pending, kListingLimit);
    const auto answer = co_await std::move(wait);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    if (!answer) {
        // Without this, late parts would still be read and gathered for a listing nobody awaits.
        listings_.erase(requestId);
        co_return fail({FileTransferError::Kind::TimedOut, QStringLiteral("Directory listing timeout")});
    }
    // The outer layer told of the time limit, this one tells of the listing itself. Nothing needs
    // erasing, as the record leaves the map before its result is settled.
    if (!*answer) co_return fail(answer->error());
    const Listing& listing = **answer;
    update([&](FileTransferState& state) {
        end(state);
        state.currentDirectory = listing.entries;
        state.currentListing = number;
        // The host's name for the directory is preferred; the path asked for stands in when it
        // sent none that is accepted.
        state.currentPath = listing.path.value_or(path);
    });
    co_return listing.entries;
}

}  // namespace lumaris::app
