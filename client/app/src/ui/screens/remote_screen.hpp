#pragma once

#include <QPropertyAnimation>
#include <QWidget>

#include <memory>

#include "engine/texture_registry.hpp"
#include "ui/remote_screen_controller.hpp"
#include "ui/widgets/remote_toolbar.hpp"

class QAction;

namespace lumaris::app {

class RemoteConnectionOverlay;
class RemoteDropVeil;
class RemoteToolbarToggle;
class RemoteUploadBox;
class RemoteVideoView;
class RemoteViewOnlyBanner;

// The page of "/remote/<id>": from the bottom, the video, the connection overlay, the view-only
// banner, the toolbar that slides in from the top under its movable toggle, and while files are
// dragged or uploaded their veils. Dropped files are uploaded to the remote desktop; Escape leaves a
// session that ended in an error. The page owns its controller; destroying the page disposes it.
// UI thread only.
class RemoteScreen final : public QWidget {
public:
    struct Parts {
        RemoteScreenController::Parts controller;
        RemoteToolbar::Parts toolbar;
        engine::TextureRegistry* textures = nullptr;
    };

    explicit RemoteScreen(Parts parts, QWidget* parent = nullptr);
    ~RemoteScreen() override;

    RemoteScreenController& controller() { return *controller_; }
    RemoteVideoView& videoView() { return *video_; }
    RemoteToolbar& toolbar() { return *toolbar_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void showState();
    void placeChildren();
    QPointF clampedToggleOffset() const;
    void showNotice(const QString& message, RemoteNoticeKind kind);

    std::unique_ptr<RemoteScreenController> controller_;
    RemoteVideoView* video_;
    RemoteConnectionOverlay* overlay_;
    RemoteViewOnlyBanner* banner_;
    RemoteToolbar* toolbar_;
    RemoteToolbarToggle* toggle_;
    RemoteDropVeil* dropVeil_;
    RemoteUploadBox* uploadBox_;
    QAction* leave_;
    QPropertyAnimation toolbarSlide_;
    bool toolbarShown_ = false;
    bool started_ = false;
};

}  // namespace lumaris::app
