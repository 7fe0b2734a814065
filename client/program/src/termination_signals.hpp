#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace lumaris::program {

// Turns SIGINT and SIGTERM into the application's ordinary quit, so that a terminal's Ctrl-C or a
// session's end runs the same termination path as quitting from the window. One per process,
// made on the main thread after the application.
class TerminationSignals final : public QObject {
public:
    TerminationSignals();
    ~TerminationSignals() override;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace lumaris::program
