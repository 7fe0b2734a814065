#pragma once

#include <QList>
#include <QString>

#include <QCoroTask>

#include "host/capture_response.hpp"

namespace lumaris::app {

// The capture service's viewers, as the host screen lists and kicks them. Neither operation
// fails: the client logs its own failures. Lives on the UI thread.
class CaptureViewers {
public:
    virtual ~CaptureViewers() = default;

    // Empty while the service is not connected or the request failed.
    virtual QCoro::Task<QList<ViewerInfo>> listViewers() = 0;
    virtual QCoro::Task<> kickViewer(QString viewerId) = 0;
};

// Stands in where no capture service runs (every platform but Windows hosts): nobody is listed.
class NoCaptureViewers final : public CaptureViewers {
public:
    QCoro::Task<QList<ViewerInfo>> listViewers() override { co_return {}; }
    QCoro::Task<> kickViewer(QString) override { co_return; }
};

}  // namespace lumaris::app
