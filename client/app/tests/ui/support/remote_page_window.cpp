/*
 * Puts a RemoteScreen into a dark themed window of its own, with fake sessions, clock, preferences
 * and messenger behind it. Tests set the state of the public fakes, the page reacts, and the
 * places it asks to go to are collected in order. The constructor only builds the window; show()
 * has to follow before anything depends on focus.
 */
#include "remote_page_window.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "ui/app_theme.hpp"

namespace lumaris::app::testing {
namespace {

const ServiceUrlConfig kRemotePageWindowUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

}  // namespace

RemotePageWindow::RemotePageWindow(engine::TextureRegistry& textures, QSize size)
    : settings_(store_, kRemotePageWindowUrls), root_(std::make_unique<QWidget>()) {
    applyTheme(*root_, AppTheme::dark());
    auto* layout = new QVBoxLayout(root_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Owned by root_ through its parent, so page_ is a plain pointer that must not be used once
    // root_ is reset.
    page_ = new RemoteScreen(
        {
            .controller = {
                .sessionId = QStringLiteral("s1"),
                .session = {&viewer, &connection},
                .clock = clock_,
                .settings = settings_,
                .messenger = messenger_.appSide(),
                .go = [this](const QString& location) { locations << location; },
                .print = [](const QString&) {},
            },
            .toolbar = {connectionControls_, viewerControls_, settings_, clock_},
            .textures = &textures,
        },
        root_.get());
    layout->addWidget(page_);
    root_->resize(size);
}

RemotePageWindow::~RemotePageWindow() {
    // The page waits for both sessions to disconnect as it is disposed.
    root_.reset();
    // Set only after the page is gone, so that its waiting teardown can finish.
    viewer.disconnected.set();
    connection.disconnected.set();
    // Lets the resumed work run while the members it may still use exist.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
}

void RemotePageWindow::show() {
    root_->show();
    root_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
}

void RemotePageWindow::saveScreenshot(const QString& name) {
    QTest::qWait(50);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
    const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
    EXPECT_TRUE(root_->grab().save(path)) << path.toStdString();
}

}  // namespace lumaris::app::testing
