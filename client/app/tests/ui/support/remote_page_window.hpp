#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "../remote_session_fakes.hpp"
#include "core/settings_notifier.hpp"
#include "engine/binary_messenger.hpp"
#include "engine/texture_registry.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/absent_remote_controls.hpp"
#include "ui/screens/remote_screen.hpp"

namespace lumaris::app::testing {

// The remote page over scripted sessions in a themed window on the test's own X server, drawing
// the caller's textures. Pictures are kept for a person to look at. UI thread only.
class RemotePageWindow {
public:
    explicit RemotePageWindow(engine::TextureRegistry& textures, QSize size = QSize(1000, 560));
    ~RemotePageWindow();
    RemotePageWindow(const RemotePageWindow&) = delete;
    RemotePageWindow& operator=(const RemotePageWindow&) = delete;

    // Shows the window and fails the test unless it becomes the active one.
    void show();
    void saveScreenshot(const QString& name);

    RemoteScreen& page() { return *page_; }
    QWidget& root() { return *root_; }

    FakeViewerSession viewer;
    FakeConnectionSession connection;
    // Where the page went, in order.
    QStringList locations;

private:
    FakeClock clock_;
    MemoryPreferenceStore store_;
    SettingsNotifier settings_;
    AbsentConnectionControls connectionControls_;
    AbsentViewerControls viewerControls_;
    engine::EngineMessenger messenger_;
    std::unique_ptr<QWidget> root_;
    RemoteScreen* page_ = nullptr;
};

}  // namespace lumaris::app::testing
