/*
 * Sends the wanted display policy over a method channel and prints a line when it could not be
 * applied. The last value asked for is kept for the whole process to suppress repeats.
 */
#include "ui/screen_awake_service.hpp"

#include "engine/method_channel.hpp"

namespace lumaris::app {
namespace {

std::optional<bool> lastRequestedValue;

}  // namespace

QCoro::Task<> ScreenAwakeService::setEnabled(engine::BinaryMessenger messenger, bool enabled, ConsoleWriter print) {
    if (lastRequestedValue == enabled) co_return;
    // Stored before the reply is awaited, so a second call with the same value returns at once
    // even while the first is under way.
    lastRequestedValue = enabled;
    const engine::MethodChannel channel("lumaris_remote/screen_awake", std::move(messenger));
    const engine::MethodResult result = co_await channel.invoke("setEnabled", enabled);
    if (result.isNotImplemented()) {
        print(QStringLiteral("[ScreenAwake] Native implementation is unavailable"));
    } else if (result.isError()) {
        print(QStringLiteral("[ScreenAwake] Failed to set display policy: ") +
              QString::fromStdString(result.failureText("setEnabled", channel.name())));
    }
}

std::optional<bool> ScreenAwakeService::lastRequested() {
    return lastRequestedValue;
}

void ScreenAwakeService::resetForTesting() {
    lastRequestedValue.reset();
}

}  // namespace lumaris::app
