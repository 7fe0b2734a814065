/*
 * Test doubles for the two ports of a remote page, the connection with its GameStream input and
 * the WebRTC viewer session, plus a source that hands both out. A test scripts them through public
 * fields and setters, then reads back text lines and counters. GameStream sends answer whether the
 * input was taken, while the viewer's sends return nothing, so the two logs show which path an
 * input ended on. Both disconnects count the call first and then stay suspended until the test
 * sets their event.
 */
#pragma once

#include <QKeyEvent>
#include <QPointF>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "core/async_event.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app::testing {

// One input that reached a path, as text: "gs absolute 0.5 0.5", "webrtc button 1 down".
using InputLog = QStringList;

// The connection manager's side of a remote page: takes input only while `takesInput`, and
// records what it was offered.
class FakeConnectionSession final : public RemoteConnectionSession {
public:
    RemoteConnectionState state() const override { return current; }
    // Ignores the id: one flag answers for all sessions.
    bool managesSession(const QString&) const override { return managesSessions; }
    // The scripted state goes out before the wait, so a test can watch a page react to it while
    // the disconnect is still pending.
    QCoro::Task<> disconnect() override {
        ++disconnects;
        // The connection manager publishes its idle state before its first wait.
        if (stateOnDisconnect) setState(*stateOnDisconnect);
        co_await disconnected.wait();
    }
    void endSessionAsTheApplicationEnds() override { ++sessionEnds; }

    bool sendGameStreamMouseAbsolute(double x, double y) override {
        return offer(QStringLiteral("gs absolute %1 %2").arg(x).arg(y));
    }
    bool sendGameStreamMouseButton(int button, bool pressed) override {
        return offer(QStringLiteral("gs button %1 %2").arg(button).arg(pressed ? "down" : "up"));
    }
    // The position joins the button in one line: button 1 pressed at (0.5, 0.25) reads "gs button
    // 1 down at 0.5 0.25", which can't be mistaken for a press without a position.
    bool sendGameStreamMouseButtonAt(int button, bool pressed, QPointF at) override {
        return offer(QStringLiteral("gs button %1 %2 at %3 %4")
                         .arg(button)
                         .arg(pressed ? "down" : "up")
                         .arg(at.x())
                         .arg(at.y()));
    }
    bool sendGameStreamMouseDelta(double dx, double dy) override {
        return offer(QStringLiteral("gs delta %1 %2").arg(dx).arg(dy));
    }
    bool sendGameStreamMouseScroll(double dx, double dy) override {
        return offer(QStringLiteral("gs scroll %1 %2").arg(dx).arg(dy));
    }
    // The text puts the scan code before the direction, the reverse of the parameters: ("s-1",
    // true, 30) reads "gs key s-1 30 down".
    bool sendGameStreamRawKey(const QString& sessionId, bool pressed, int scanCode) override {
        return offer(QStringLiteral("gs key %1 %2 %3").arg(sessionId).arg(scanCode).arg(pressed ? "down" : "up"));
    }
    bool sendGameStreamGamepadEvent(const GamepadEvent& event) override {
        return offer(
            QStringLiteral("gs gamepad %1 %2").arg(event.gamepadId).arg(QString::fromStdString(event.eventType)));
    }
    void releaseGameStreamInput() override { ++releases; }

    // Stores before it emits, so a slot that calls state() during the signal reads the new value.
    // Assigning `current` directly changes the state without telling anyone.
    void setState(const RemoteConnectionState& state) {
        current = state;
        Q_EMIT stateChanged();
    }

    RemoteConnectionState current;
    // When empty, disconnect() leaves the state as it is and emits nothing.
    std::optional<RemoteConnectionState> stateOnDisconnect;
    bool takesInput = false;
    bool managesSessions = false;
    InputLog offered;
    int releases = 0;
    int disconnects = 0;
    int sessionEnds = 0;
    AsyncEvent disconnected;

private:
    // Logs a line only if it is taken. While `takesInput` is false, `offered` doesn't grow and the
    // sender gets false back.
    bool offer(const QString& input) {
        if (takesInput) offered << input;
        return takesInput;
    }
};

// The WebRTC viewer session of a remote page, scripted: its state, its cursor, its file transport
// and uploads, and a record of the input sent.
class FakeViewerSession final : public RemoteViewerSession {
public:
    RemoteViewerState state() const override { return current; }
    // Finishes without suspending and leaves the state alone; a test moves the session on with
    // setState().
    QCoro::Task<> connect() override {
        ++connects;
        co_return;
    }
    // Unlike the connection's disconnect, this one publishes no state.
    QCoro::Task<> disconnect() override {
        ++disconnects;
        co_await disconnected.wait();
    }
    void endSessionAsTheApplicationEnds() override { ++sessionEnds; }
    void retryReconnect() override { ++retries; }
    void refreshAudioOutput() override {}
    void setViewSize(QSizeF size) override { viewSize = size; }
    std::optional<RemoteCursorFrame> cursor() const override { return currentCursor; }
    // Succeeds unless `fileTransportError` holds a text, which then becomes the error of the
    // result.
    QCoro::Task<std::expected<void, QString>> startFileTransport() override {
        if (fileTransportError) co_return std::unexpected(*fileTransportError);
        co_return std::expected<void, QString>{};
    }
    // Reports one fixed step, half done at 1536 bytes per second, before it may wait, so a held
    // upload already shows progress. The path and the callback come by value because the coroutine
    // can outlive the caller's arguments.
    QCoro::Task<std::expected<void, QString>> uploadFile(QString path, UploadProgress progress) override {
        uploads << path;
        if (progress) progress(0.5, 1536);
        // With no event set the upload ends at once. The event belongs to the test and must
        // outlive the uploads waiting on it.
        if (holdUploads != nullptr) co_await holdUploads->wait();
        co_return std::expected<void, QString>{};
    }

    void sendMouseMove(double x, double y) override { sent << QStringLiteral("webrtc move %1 %2").arg(x).arg(y); }
    // The position is added only when there is one, so the log tells a click in place from a click
    // at a point.
    void sendMouseButton(int button, bool pressed, std::optional<QPointF> at) override {
        QString line = QStringLiteral("webrtc button %1 %2").arg(button).arg(pressed ? "down" : "up");
        if (at) line += QStringLiteral(" at %1 %2").arg(at->x()).arg(at->y());
        sent << line;
    }
    void sendMouseDelta(double dx, double dy) override { sent << QStringLiteral("webrtc delta %1 %2").arg(dx).arg(dy); }
    void sendMouseScroll(double dx, double dy) override {
        sent << QStringLiteral("webrtc scroll %1 %2").arg(dx).arg(dy);
    }
    // Only the scroll delta reaches the log; a test can't see the event's other fields there.
    void sendMouseEvent(const RemotePointerInput& event) override {
        sent << QStringLiteral("webrtc event %1 %2").arg(event.scrollDelta.x()).arg(event.scrollDelta.y());
    }
    // A press is noted in `keysPressed` before the hook is asked, so it counts even if the hook
    // takes the key. `sent` gets only what the hook did not take: with a hook returning true, a
    // press with scan code 30 adds to `keysPressed` and leaves `sent` unchanged.
    void sendKeyboardEvent(const QKeyEvent& event, const KeyDeliveryHook& deliver) override {
        // A stand-in resolution: the native scan code is the key.
        const int scanCode = static_cast<int>(event.nativeScanCode());
        // Whatever is not a KeyPress counts as a release.
        const bool pressed = event.type() == QEvent::KeyPress;
        if (pressed) keysPressed << event.key();
        if (deliver && deliver(pressed, scanCode, 0)) return;
        sent << QStringLiteral("webrtc key %1 %2").arg(scanCode).arg(pressed ? "down" : "up");
    }
    // The words "raw" here and "keymessage" below keep the two entry points apart in the log,
    // since both carry a scan code, a virtual key and a direction.
    void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) override {
        sent << QStringLiteral("webrtc raw %1 %2 %3").arg(scanCode).arg(vkCode).arg(pressed ? "down" : "up");
    }
    void sendKeyMessage(int scanCode, int vkCode, bool pressed) override {
        sent << QStringLiteral("webrtc keymessage %1 %2 %3").arg(scanCode).arg(vkCode).arg(pressed ? "down" : "up");
    }
    void sendGamepadEvent(const GamepadEvent& event) override {
        sent
            << QStringLiteral("webrtc gamepad %1 %2").arg(event.gamepadId).arg(QString::fromStdString(event.eventType));
    }

    void setState(const RemoteViewerState& state) {
        current = state;
        Q_EMIT stateChanged();
    }
    void setCursor(std::optional<RemoteCursorFrame> cursor) {
        currentCursor = std::move(cursor);
        Q_EMIT cursorChanged();
    }

    RemoteViewerState current;
    std::optional<RemoteCursorFrame> currentCursor;
    std::optional<QString> fileTransportError;
    // Uploads stay in flight until this is set.
    AsyncEvent* holdUploads = nullptr;
    InputLog sent;
    // The Qt keys of the key presses the view passed on.
    QList<int> keysPressed;
    QStringList uploads;
    QSizeF viewSize;
    int connects = 0;
    int disconnects = 0;
    int sessionEnds = 0;
    int retries = 0;
    AsyncEvent disconnected;
};

// One viewer session and one connection, handed to the remote page of any session id.
struct FakeRemoteSessions final : RemoteSessionSource {
    // The ports point at these two members, so this object must outlive the pages that use them.
    // The id is ignored: pages of different sessions would share one state and one log.
    FakeViewerSession viewer;
    FakeConnectionSession connection;
    RemoteSessionPorts sessionFor(const QString&) override { return {.viewer = &viewer, .connection = &connection}; }
};

}  // namespace lumaris::app::testing
