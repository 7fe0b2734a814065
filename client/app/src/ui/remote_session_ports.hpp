#pragma once

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

#include "session/gamepad_service.hpp"
#include "session/remote_input_message.hpp"
#include "ui/remote_media_labels.hpp"
#include "ui/remote_session_controls.hpp"

class QKeyEvent;

namespace lumaris::app {

enum class RemoteSessionStatus { Connecting, Connected, Reconnecting, Disconnected, Error };

// What the remote page shows of the WebRTC viewer session.
struct RemoteViewerState {
    RemoteSessionStatus status = RemoteSessionStatus::Disconnected;
    std::optional<QString> errorMessage;
    bool remoteInputAvailable = true;
    std::optional<QString> remoteInputUnavailableReason;
    bool cursorEmbeddedInVideo = false;
    QString hostPlatform;
    bool hostControlCapable = false;
    QString statsResolution;
    QString statsCodec;
    QString statsEncoder;
    WebRtcRoute statsRoute = WebRtcRoute::Unknown;
    // The engine texture that shows the session's remote video; 0 while there is none.
    qint64 videoTextureId = 0;

    bool operator==(const RemoteViewerState&) const = default;
};

// The decoder's texture of a GameStream session, with the size of its pictures.
struct RemoteVideoSurface {
    qint64 textureId = 0;
    int width = 0;
    int height = 0;

    bool operator==(const RemoteVideoSurface&) const = default;
};

enum class RemoteConnectionPhase { Idle, GameStreamConnecting, Connected, Other, Failed };

// What the remote page shows of the connection manager's connection.
struct RemoteConnectionState {
    RemoteTransportMode mode = RemoteTransportMode::Unknown;
    RemoteConnectionPhase phase = RemoteConnectionPhase::Idle;
    bool isConnected = false;
    std::optional<QString> errorMessage;
    std::optional<RemoteVideoSurface> videoSurface;
    // Absent while the GameStream media is not known.
    std::optional<bool> gameStreamCursorEmbedded;
    bool gameStreamUsesStunP2P = false;
    // A session that was live is being brought back.
    bool reconnecting = false;
    std::optional<QString> gameStreamEncoder;
    std::optional<QString> gameStreamMediaLabel;
    std::optional<QString> videoDimensionsLabel;

    bool operator==(const RemoteConnectionState&) const = default;
};

// Where the session places the host's cursor in the view, and its scale from shape pixels.
struct RemoteCursorPlacementInView {
    QPointF position;
    double scaleX = 1.0;
    double scaleY = 1.0;

    bool operator==(const RemoteCursorPlacementInView&) const = default;
};

// The host's cursor as the session last merged it, with its shape decoded.
struct RemoteCursorFrame {
    bool visible = true;
    bool appliesToSelectedMonitor = true;
    QPoint hotspot;
    // None while no usable shape has arrived.
    std::optional<QImage> image;
    std::optional<RemoteCursorPlacementInView> placement;
    double scale = 1.0;
};

enum class RemoteViewPointerKind { Move, Down, Up, Cancel, Scroll };

// A pointer event of the video view in local logical pixels; buttons as a mask (0x1 primary,
// 0x2 secondary, 0x4 middle).
struct RemotePointerInput {
    RemoteViewPointerKind kind = RemoteViewPointerKind::Move;
    QPointF position;
    int buttons = 0;
    QPointF scrollDelta;
};

// The GameStream path of the connection manager. Each send answers whether the GameStream session
// took the input; normalised positions lie in [0, 1] over the fitted video. UI thread only.
class RemoteGameStreamInput {
public:
    virtual ~RemoteGameStreamInput() = default;

    virtual bool sendGameStreamMouseAbsolute(double x, double y) = 0;
    virtual bool sendGameStreamMouseButton(int button, bool pressed) = 0;
    virtual bool sendGameStreamMouseButtonAt(int button, bool pressed, QPointF normalized) = 0;
    virtual bool sendGameStreamMouseDelta(double dx, double dy) = 0;
    virtual bool sendGameStreamMouseScroll(double dx, double dy) = 0;
    // Only while the GameStream session belongs to `sessionId` and is connected.
    virtual bool sendGameStreamRawKey(const QString& sessionId, bool pressed, int scanCode) = 0;
    virtual bool sendGameStreamGamepadEvent(const GamepadEvent& event) = 0;
    // Releases every key and button the GameStream path holds pressed.
    virtual void releaseGameStreamInput() = 0;
};

// The WebRTC viewer session's input, used for what the GameStream path did not take. Positions
// are local view pixels. UI thread only.
class RemoteViewerInput {
public:
    // Offered each resolved key step (pressed, scan code, virtual-key code); true when taken.
    using KeyDeliveryHook = std::function<bool(bool pressed, int scanCode, int vkCode)>;

    virtual ~RemoteViewerInput() = default;

    virtual void sendMouseMove(double x, double y) = 0;
    virtual void sendMouseButton(int button, bool pressed, std::optional<QPointF> viewPosition) = 0;
    virtual void sendMouseDelta(double dx, double dy) = 0;
    virtual void sendMouseScroll(double dx, double dy) = 0;
    virtual void sendMouseEvent(const RemotePointerInput& event) = 0;
    virtual void sendKeyboardEvent(const QKeyEvent& event, const KeyDeliveryHook& deliver) = 0;
    virtual void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) = 0;
    // A key message {"type": "key", "keyCode": 0, "scanCode", "vkCode", "pressed", "modifiers": 0}.
    virtual void sendKeyMessage(int scanCode, int vkCode, bool pressed) = 0;
    virtual void sendGamepadEvent(const GamepadEvent& event) = 0;
};

// The WebRTC viewer session of one remote page. UI thread only.
class RemoteViewerSession : public QObject, public RemoteViewerInput {
    Q_OBJECT

public:
    using UploadProgress = std::function<void(double fraction, double bytesPerSecond)>;

    using QObject::QObject;

    virtual RemoteViewerState state() const = 0;
    virtual QCoro::Task<> connect() = 0;
    virtual QCoro::Task<> disconnect() = 0;
    // Tells the host that the session ends, at once and without waiting for anything: the
    // application ends and no event loop will run a disconnect.
    virtual void endSessionAsTheApplicationEnds() = 0;
    virtual void retryReconnect() = 0;
    virtual void refreshAudioOutput() = 0;
    virtual void setViewSize(QSizeF size) = 0;
    // The current cursor, none before the first cursor message.
    virtual std::optional<RemoteCursorFrame> cursor() const = 0;
    // Completes once the file transport is asked for or its channel is open (transfers wait for the
    // channel); the error's text otherwise.
    virtual QCoro::Task<std::expected<void, QString>> startFileTransport() = 0;
    virtual QCoro::Task<std::expected<void, QString>> uploadFile(QString path, UploadProgress progress) = 0;

Q_SIGNALS:
    void stateChanged();
    void cursorChanged();
    // The transport was replaced: input is released and the cursor forgotten.
    void transportReset();
};

// The connection manager as one remote page sees it. UI thread only.
class RemoteConnectionSession : public QObject, public RemoteGameStreamInput {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual RemoteConnectionState state() const = 0;
    // The GameStream path owns the session, so the page starts no WebRTC session.
    virtual bool managesSession(const QString& sessionId) const = 0;
    virtual QCoro::Task<> disconnect() = 0;
    // As the viewer session's: the host hears that the session ends, and nothing waits.
    virtual void endSessionAsTheApplicationEnds() = 0;

Q_SIGNALS:
    void stateChanged();
};

// The two sides of the session shown on "/remote/<id>"; either may be absent while this build
// has no service behind it. The local gamepads, where they can be read.
struct RemoteSessionPorts {
    RemoteViewerSession* viewer = nullptr;
    RemoteConnectionSession* connection = nullptr;
    GamepadEventSource* gamepads = nullptr;
    // What the toolbar and its dialogs use of the two sides.
    RemoteConnectionControls* connectionControls = nullptr;
    RemoteViewerControls* viewerControls = nullptr;
};

// Hands the remote page its session. Lives on the UI thread.
class RemoteSessionSource {
public:
    virtual ~RemoteSessionSource() = default;
    virtual RemoteSessionPorts sessionFor(const QString& sessionId) = 0;
};

}  // namespace lumaris::app
