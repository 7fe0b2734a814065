#pragma once

#include <QLocalServer>
#include <QString>

#include <chrono>
#include <functional>

namespace lumaris::program {

// This desktop's way to reopen a running application: a plain second launch asks the instance
// that already runs for the same profile to bring its window back, and ends. Main thread only.
class ReopenRelay final : public QObject {
public:
    // The relay's name for the profile whose settings live in `configurationDirectory`.
    static QString nameFor(const QString& configurationDirectory);

    // True when an instance listening under `name` took the request within `limit`.
    static bool askRunningInstance(const QString& name, std::chrono::milliseconds limit);

    // Listens under `name`, replacing what a crashed instance left; each request runs `onReopen`.
    ReopenRelay(const QString& name, std::function<void()> onReopen);

    bool isListening() const { return server_.isListening(); }

private:
    QLocalServer server_;
    std::function<void()> onReopen_;
};

}  // namespace lumaris::program
