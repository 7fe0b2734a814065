#pragma once

#include <QMetaObject>

#include <memory>

#include "engine/texture_registry.hpp"
#include "media_stream_track.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/remote_session_notifier.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

class RemoteStreamTexture;

// One remote page's WebRTC viewer session over the session domain's notifier: its state, input,
// cursor, file uploads, and its remote video as an engine texture for the video view. UI thread;
// lives as long as the notifier's provider and the session's file transfer.
class NotifierRemoteViewerSession final : public RemoteViewerSession {
public:
    NotifierRemoteViewerSession(RemoteSessionNotifier& notifier, FileTransferNotifier& files,
                                engine::TextureRegistry* textures, QObject* parent = nullptr);
    ~NotifierRemoteViewerSession() override;

    // The host's platform, as the device list named it.
    void setHostPlatform(const QString& platform);

    RemoteViewerState state() const override;
    QCoro::Task<> connect() override;
    QCoro::Task<> disconnect() override;
    void endSessionAsTheApplicationEnds() override { notifier_.endSessionAsTheApplicationEnds(); }
    void retryReconnect() override { notifier_.retryReconnect(); }
    void refreshAudioOutput() override { notifier_.refreshAudioOutput(); }
    void setViewSize(QSizeF size) override { notifier_.setLocalViewSize(size); }
    std::optional<RemoteCursorFrame> cursor() const override;
    QCoro::Task<std::expected<void, QString>> startFileTransport() override;
    QCoro::Task<std::expected<void, QString>> uploadFile(QString path, UploadProgress progress) override;

    void sendMouseMove(double x, double y) override { notifier_.sendMouseMove(x, y); }
    void sendMouseButton(int button, bool pressed, std::optional<QPointF> viewPosition) override {
        notifier_.sendMouseButton(button, pressed, viewPosition);
    }
    void sendMouseDelta(double dx, double dy) override { notifier_.sendMouseDelta(dx, dy); }
    void sendMouseScroll(double dx, double dy) override { notifier_.sendMouseScroll(dx, dy); }
    void sendMouseEvent(const RemotePointerInput& event) override;
    void sendKeyboardEvent(const QKeyEvent& event, const KeyDeliveryHook& deliver) override;
    void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) override {
        notifier_.sendRawKeyEvent(pressed, scanCode, vkCode);
    }
    void sendKeyMessage(int scanCode, int vkCode, bool pressed) override {
        notifier_.sendRawKeyEvent(pressed, scanCode, vkCode);
    }
    void sendGamepadEvent(const GamepadEvent& event) override { notifier_.sendGamepadEvent(event); }

private:
    // The last shape the host sent, and the last image decoded: of it, or of one before it.
    struct DecodedCursorShape {
        QByteArray bytes;
        int type = 0;
        int width = 0;
        int height = 0;
        int pitch = 0;
        std::optional<QImage> image;
    };

    void showStream(const std::shared_ptr<webrtc::MediaStream>& stream);
    void detachVideo();
    std::optional<QImage> cursorImage(const CursorData& cursor) const;

    RemoteSessionNotifier& notifier_;
    FileTransferNotifier& files_;
    engine::TextureRegistry* textures_;
    QString hostPlatform_;
    std::shared_ptr<RemoteStreamTexture> texture_;
    qint64 textureId_ = 0;
    std::shared_ptr<webrtc::MediaStreamTrack> videoTrack_;
    mutable std::optional<DecodedCursorShape> cursorShape_;
};

}  // namespace lumaris::app
