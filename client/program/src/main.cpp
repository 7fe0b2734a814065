/*
 * Hands the process to applicationMain with two callbacks: one starts App on the view controller's
 * engine and returns it as an untyped shared owner, the other tells from the arguments whether a
 * launch is for a secondary window.
 */
#include "program_main.hpp"
#include "ui/app_main.hpp"
#include "ui/window_arguments.hpp"

int main(int argc, char** argv) {
    return lumaris::program::applicationMain(
        argc, argv,
        [](lumaris::program::EngineViewController& controller) {
            auto& engine = controller.engine();
            return std::shared_ptr<void>(lumaris::app::AppMain::main({
                .arguments = engine.project().entrypointArguments(),
                .messenger = engine.appMessenger(),
                .textures = &engine.textureRegistry(),
                .errorHooks = &engine.uncaughtErrorHooks(),
                .view = &controller,
            }));
        },
        [](const QStringList& arguments) {
            return lumaris::app::parseSecondaryWindowArgs(arguments).isSecondaryWindow;
        });
}
