/*
 * Translates between the notifier's types and those of the view's session interface. State and
 * cursor are put together anew at each request, while input and file calls pass down to the
 * notifier. Changes go out as signals without values, so a receiver reads state() or cursor()
 * afterwards. A video track comes in through showStream, which makes the texture its sink, and
 * leaves through detachVideo on a transport reset, a change of track or destruction. The texture
 * and its registry id are made once and reused for later tracks.
 */
#include "ui/remote_viewer_port.hpp"

#include <QKeyEvent>

#include <atomic>

#include "session/qt_remote_input.hpp"
#include "session/remote_cursor.hpp"
#include "ui/remote_stream_texture.hpp"

namespace lumaris::app {
namespace {

// There is no default label, so a compiler can warn when an enumerator is added and not mapped; a
// value outside the enum ends as Error.
RemoteSessionStatus portSessionStatus(SessionStatus status) {
    switch (status) {
        case SessionStatus::Connecting:
            return RemoteSessionStatus::Connecting;
        case SessionStatus::Connected:
            return RemoteSessionStatus::Connected;
        case SessionStatus::Reconnecting:
            return RemoteSessionStatus::Reconnecting;
        case SessionStatus::Disconnected:
            return RemoteSessionStatus::Disconnected;
        case SessionStatus::Error:
            break;
    }
    return RemoteSessionStatus::Error;
}

// The view's Move splits by buttons: buttons == 0 gives Hover, buttons == 1 gives Move. Cancel
// becomes Up, so a press that is broken off is still reported as released.
RemotePointerKind notifierPointerKind(const RemotePointerInput& event) {
    switch (event.kind) {
        case RemoteViewPointerKind::Move:
            return event.buttons != 0 ? RemotePointerKind::Move : RemotePointerKind::Hover;
        case RemoteViewPointerKind::Down:
            return RemotePointerKind::Down;
        case RemoteViewPointerKind::Up:
        case RemoteViewPointerKind::Cancel:
            return RemotePointerKind::Up;
        case RemoteViewPointerKind::Scroll:
            break;
    }
    return RemotePointerKind::Scroll;
}

bool isOpen(const std::shared_ptr<webrtc::DataChannel>& channel) {
    return channel && channel->state() == webrtc::DataChannelState::Open;
}

}  // namespace

NotifierRemoteViewerSession::NotifierRemoteViewerSession(RemoteSessionNotifier& notifier, FileTransferNotifier& files,
                                                         engine::TextureRegistry* textures, QObject* parent)
    : RemoteViewerSession(parent), notifier_(notifier), files_(files), textures_(textures) {
    QObject::connect(&notifier_, &RemoteSessionNotifier::stateChanged, this, &RemoteViewerSession::stateChanged);
    // The host control capability is part of state(), so its change is announced with the same
    // signal.
    QObject::connect(&notifier_, &RemoteSessionNotifier::hostControlCapabilityChanged, this,
                     &RemoteViewerSession::stateChanged);
    notifier_.setCursorListener([this](const CursorData&) { Q_EMIT cursorChanged(); });
    notifier_.setTransportResetCallback([this] {
        // The next transport's cursor starts without a shape.
        cursorShape_.reset();
        // Detached before the signals, so a slot that reads state() during them finds
        // videoTextureId at 0.
        detachVideo();
        Q_EMIT transportReset();
        Q_EMIT stateChanged();
    });
    notifier_.setRemoteStreamCallback([this](std::shared_ptr<webrtc::MediaStream> stream) { showStream(stream); });
}

NotifierRemoteViewerSession::~NotifierRemoteViewerSession() {
    // The callbacks hold this, and the notifier outlives this object, so they are emptied first.
    // The sink goes next, because the track was given only a bare pointer to the texture, which
    // must be off the track before texture_ is released.
    notifier_.setCursorListener({});
    notifier_.setTransportResetCallback({});
    notifier_.setRemoteStreamCallback({});
    detachVideo();
    if (textures_ != nullptr && textureId_ != 0) textures_->unregisterTexture(textureId_);
}

void NotifierRemoteViewerSession::setHostPlatform(const QString& platform) {
    hostPlatform_ = platform;
    Q_EMIT stateChanged();
}

void NotifierRemoteViewerSession::showStream(const std::shared_ptr<webrtc::MediaStream>& stream) {
    // Without a registry no texture can be shown, so the track is left alone and videoTextureId
    // stays 0.
    if (!stream || textures_ == nullptr) return;
    const auto tracks = stream->videoTracks();
    // Only the first video track is shown. The same track announced again keeps its sink, and no
    // signal is sent.
    if (tracks.empty() || tracks.front() == videoTrack_) return;
    detachVideo();
    if (!texture_) {
        // Marked from the streaming thread; the registry hands the signal on to the view's thread.
        auto* registry = textures_;
        // The texture needs its callback at construction, but its id exists only after
        // registration, so the two share an atomic that is filled in afterwards. The sink is added
        // later still, so no frame of the track is announced under id 0.
        auto id = std::make_shared<std::atomic<qint64>>(0);
        texture_ = std::make_shared<RemoteStreamTexture>([registry, id] { registry->markTextureFrameAvailable(*id); });
        textureId_ = textures_->registerTexture(texture_);
        *id = textureId_;
    }
    videoTrack_ = tracks.front();
    videoTrack_->addSink(texture_.get());
    Q_EMIT stateChanged();
}

void NotifierRemoteViewerSession::detachVideo() {
    // The exchange empties videoTrack_ at once, so a second call does nothing. The texture stays
    // registered for the next track.
    if (const auto track = std::exchange(videoTrack_, nullptr)) track->removeSink(texture_.get());
}

// videoTextureId follows the track, not the registration: with textureId_ at 7 it reads 7 while a
// track is attached, 0 after detachVideo, and 7 again with the next track.
RemoteViewerState NotifierRemoteViewerSession::state() const {
    const SessionState& session = notifier_.state();
    return {.status = portSessionStatus(session.status),
            .errorMessage = session.errorMessage,
            .remoteInputAvailable = session.remoteInputAvailable,
            .remoteInputUnavailableReason = session.remoteInputUnavailableReason,
            .cursorEmbeddedInVideo = session.cursorEmbeddedInVideo,
            .hostPlatform = hostPlatform_,
            .hostControlCapable = notifier_.hostControlCapable(),
            .statsResolution = session.stats.resolution,
            .statsCodec = session.stats.codec,
            .statsEncoder = session.stats.hostSummary,
            .statsRoute = session.stats.route,
            .videoTextureId = videoTrack_ ? textureId_ : 0};
}

QCoro::Task<> NotifierRemoteViewerSession::connect() {
    return notifier_.connect();
}

QCoro::Task<> NotifierRemoteViewerSession::disconnect() {
    return notifier_.disconnect();
}

std::optional<RemoteCursorFrame> NotifierRemoteViewerSession::cursor() const {
    const std::optional<CursorData>& cursor = notifier_.cursor();
    if (!cursor) return std::nullopt;
    RemoteCursorFrame frame{.visible = cursor->visible,
                            .appliesToSelectedMonitor = notifier_.cursorAppliesToSelectedMonitor(*cursor),
                            .hotspot = QPoint(cursor->hotspotX, cursor->hotspotY),
                            .scale = notifier_.getCursorScale()};
    frame.image = cursorImage(*cursor);
    // When the notifier gives no placement, the frame's own placement stays empty and the rest is
    // still returned.
    if (const auto placement = notifier_.remoteCursorPlacement(*cursor))
        frame.placement = RemoteCursorPlacementInView{placement->position, placement->scaleX, placement->scaleY};
    return frame;
}

// Paints ask for the cursor at every frame: its shape is decoded once for the bytes it came with.
// The bytes travel only with the message that announced the shape, so the image stays through the
// position-only messages after it, and through a shape that cannot be decoded, until the next
// decoded shape or the end of the transport.
std::optional<QImage> NotifierRemoteViewerSession::cursorImage(const CursorData& cursor) const {
    // Compares the address of the bytes, not their content, which keeps the check cheap at every
    // paint. QByteArray copies share one buffer, so the held copy has the same address as the
    // message's bytes; equal bytes in another buffer are simply decoded again.
    const auto sameShape = [&](const DecodedCursorShape& decoded) {
        return decoded.bytes.constData() == cursor.shapeBytes->constData() && decoded.type == cursor.shapeType &&
               decoded.width == cursor.width && decoded.height == cursor.height && decoded.pitch == cursor.pitch;
    };
    if (cursor.shapeBytes && !(cursorShape_ && sameShape(*cursorShape_))) {
        // Starts from the previous image. A shape that fails to decode is stored with it, so the
        // failed decoding is not repeated at each paint.
        std::optional<QImage> image = cursorShape_ ? cursorShape_->image : std::nullopt;
        if (const auto decoded = decodeRemoteCursorImage(cursor)) {
            // This QImage constructor only wraps the decoded bytes, which end with this block, so
            // copy() gives the image its own. A row has four bytes per pixel: 128 bytes at a width
            // of 32.
            image = QImage(reinterpret_cast<const uchar*>(decoded->rgba.constData()), decoded->width, decoded->height,
                           decoded->width * 4, QImage::Format_RGBA8888)
                        .copy();
        }
        // The bytes are held, so that no later shape's bytes can take their address.
        cursorShape_ = DecodedCursorShape{*cursor.shapeBytes, cursor.shapeType, cursor.width,
                                          cursor.height,      cursor.pitch,     std::move(image)};
    }
    return cursorShape_ ? cursorShape_->image : std::nullopt;
}

// The transfers themselves wait for the isolated transport's channel, or fall back to the main
// connection's "file" channel when none comes.
QCoro::Task<std::expected<void, QString>> NotifierRemoteViewerSession::startFileTransport() {
    // One open channel of either kind is enough, so a repeated call starts nothing new.
    if (isOpen(files_.fileChannel()) || isOpen(notifier_.fileChannel())) co_return std::expected<void, QString>{};
    co_return notifier_.startFileTransport();
}

QCoro::Task<std::expected<void, QString>> NotifierRemoteViewerSession::uploadFile(QString path,
                                                                                  UploadProgress progress) {
    auto uploading = files_.uploadFileToDesktop(std::move(path), std::move(progress));
    const auto uploaded = co_await std::move(uploading);
    // Only the message of the error crosses this interface, not its type.
    if (!uploaded) co_return std::unexpected(uploaded.error().message());
    co_return std::expected<void, QString>{};
}

void NotifierRemoteViewerSession::sendMouseEvent(const RemotePointerInput& event) {
    notifier_.sendMouseEvent({.kind = notifierPointerKind(event),
                              .position = event.position,
                              .buttons = event.buttons,
                              .scrollDelta = event.scrollDelta});
}

void NotifierRemoteViewerSession::sendKeyboardEvent(const QKeyEvent& event, const KeyDeliveryHook& deliver) {
    // Stays empty when the view gives no hook, since a wrapper around an empty function would
    // throw when called. The wrapper also changes the order of arguments: the notifier passes
    // pressed last, the view's hook takes it first.
    RemoteSessionNotifier::KeyDeliveryHook gameStream;
    if (deliver)
        gameStream = [deliver](int scanCode, int vkCode, bool pressed) { return deliver(pressed, scanCode, vkCode); };
    notifier_.sendKeyboardEvent(remoteKeyboardEvent(event), gameStream);
}

}  // namespace lumaris::app
