#pragma once

#include <QWidget>

#include "ui/app_container.hpp"
#include "ui/router.hpp"

namespace lumaris::app {

class FileBrowserController;
class FileBrowserScreen;

// The screens of "/", "/host", "/devices" and "/settings", each with its controller, wired to the
// container's services and the router. The container and router must outlive them.
QWidget* makeHomeScreen(AppContainer& container, Router& router, QWidget* parent);
QWidget* makeHostScreen(AppContainer& container, Router& router, QWidget* parent);
QWidget* makeDevicesScreen(AppContainer& container, Router& router, QWidget* parent);
QWidget* makeSettingsScreen(AppContainer& container, Router& router, QWidget* parent);
// The page of "/remote/<sessionId>".
QWidget* makeRemoteScreen(AppContainer& container, Router& router, const QString& sessionId, QWidget* parent);
// The file browser of "/files/<sessionId>", pushed above the remote page; going back pops it.
QWidget* makeFileBrowserScreen(AppContainer& container, Router& router, const QString& sessionId, QWidget* parent);
// Shows `controller`'s state on `screen` and hands it what the user asks there, all but going back.
void connectFileBrowser(FileBrowserScreen& screen, FileBrowserController& controller);

}  // namespace lumaris::app
