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
    enum class Start {
        Listening,
        // Another instance holds the name and took the request: this one is not needed.
        AnsweredElsewhere,
        Failed,
    };

    // The relay's name for the profile whose settings live in `configurationDirectory`.
    static QString nameFor(const QString& configurationDirectory);

    // True when an instance listening under `name` took the request within `limit`.
    static bool askRunningInstance(const QString& name, std::chrono::milliseconds limit);
    // Asks until an instance listening under `name` takes the request, for at most `limit`: the
    // instance that holds the profile may not listen yet when two launches meet.
    static bool waitForRunningInstance(const QString& name, std::chrono::milliseconds limit);

    // Each request that reaches the relay runs `onReopen`.
    ReopenRelay(QString name, std::function<void()> onReopen);

    // Listens under the name. When the name is taken, whoever holds it is asked first; only a
    // name that nobody answers on (what a crashed instance left) is taken over.
    Start start();
    bool isListening() const { return server_.isListening(); }

private:
    const QString name_;
    QLocalServer server_;
    std::function<void()> onReopen_;
};

}  // namespace lumaris::program
