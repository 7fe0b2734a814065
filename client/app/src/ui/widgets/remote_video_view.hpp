#pragma once

#include <QPointF>
#include <QWidget>

#include <optional>

#include "engine/texture_registry.hpp"
#include "ui/remote_native_input.hpp"
#include "ui/remote_screen_controller.hpp"

namespace lumaris::app {

// The remote page's video: the GameStream texture or the WebRTC session's picture, fitted with its aspect ratio on
// black, and the host's cursor drawn over it when the host sends it apart from the picture. Pointer, wheel and key
// input go to the controller's input router; while the session is shown that is every key, Tab and the application's
// own shortcuts included. Losing keyboard focus releases what the host holds pressed. UI thread only; the controller
// must outlive the view.
class RemoteVideoView final : public QWidget, public RemoteNativePointerTarget {
public:
    RemoteVideoView(RemoteScreenController& controller, engine::TextureRegistry* textures, QWidget* parent = nullptr);

    // Where the cursor image is painted now; none while no cursor is drawn.
    std::optional<QRectF> cursorOverlayRect() const;
    bool hardwareMouseActive() const { return hardwareMouseActive_; }
    bool relativeMouseMode() const { return relativeMode_; }

    void setHardwareMouseActive() override;
    void activateRelativeHardwareMouse() override;
    void handleNativeAbsoluteMouse(QPointF local) override;
    SecondaryButtonAnswer handleNativeSecondaryMouseButton(QPointF windowPoint, bool pressed) override;

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The remote session is on screen (no connection overlay covers it): every key is the host's.
    bool sessionShown() const;
    void pointer(RemoteViewPointerKind kind, const QMouseEvent& event);
    void setRelativeMode(bool relative);
    void refreshCursor();
    std::optional<RemoteVideoSurface> shownSurface() const;
    // The GameStream texture while that stream is shown, else the WebRTC session's; 0 for none.
    qint64 shownTextureId() const;

    RemoteScreenController& controller_;
    engine::TextureRegistry* textures_;
    QPointF localPointer_;
    bool hardwareMouseActive_ = false;
    bool relativeMode_ = false;
};

}  // namespace lumaris::app
