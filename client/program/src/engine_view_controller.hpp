#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "engine/engine_host.hpp"

namespace lumaris::program {

class EngineViewController;

// App's entry point as the engine runs it: it draws in the controller's view and talks over the
// controller's App-side channels. What it returns is App, kept for as long as the engine runs.
using AppEntrypoint = std::function<std::shared_ptr<void>(EngineViewController& engine)>;

// The engine on its project, installed as the main window's content: its view is where App
// draws, and it is the registry of the program's plugins. App's entry point runs on the next
// turn of the event loop, after the window has registered its plugins. Main thread only.
class EngineViewController final : public QWidget {
public:
    EngineViewController(engine::EngineProject project, AppEntrypoint entrypoint);
    ~EngineViewController() override;

    engine::EngineHost& engine() { return engine_; }
    engine::PluginRegistry& pluginRegistry() { return engine_.pluginRegistry(); }

private:
    engine::EngineHost engine_;
    std::shared_ptr<void> app_;
};

}  // namespace lumaris::program
