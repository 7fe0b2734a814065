#include "termination_signals.hpp"

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace lumaris::program {
namespace {

// The handler may only write to a descriptor; the loop reads the other end.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    (void)!write(signalPipe[0], &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [] {
        char byte = 0;
        (void)!read(signalPipe[1], &byte, 1);
        // Not quit(): that asks every window to close first, and the main window refuses.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    notifier_.reset();
    for (int& end : signalPipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

}  // namespace lumaris::program
