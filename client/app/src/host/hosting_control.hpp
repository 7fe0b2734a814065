#pragma once

#include <QObject>

#include <QCoroTask>

#include "host/host_state.hpp"

namespace lumaris::app {

// What the application root and the host screen need of host mode: start it, stop it, release its
// viewers and follow its state. Lives on the UI thread.
class HostingControl : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual const HostState& hostState() const = 0;
    // True when host mode runs afterwards (also when it already ran in that mode); on false the
    // reason is in the state's errorMessage. A stop in progress is awaited first.
    virtual QCoro::Task<bool> startHosting(HostMode mode) = 0;
    // Disconnects viewers, stops the native GameStream host and closes signaling.
    virtual QCoro::Task<> stopHosting() = 0;
    // The host user's disconnect: every viewer leaves; hosting goes on.
    virtual QCoro::Task<> disconnectViewer() = 0;

Q_SIGNALS:
    void hostStateChanged(const lumaris::app::HostState& state);
};

}  // namespace lumaris::app
