#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>

namespace lumaris::app {

// One viewer that the local capture service reports.
struct CaptureViewer {
    QString id;
    // May be empty.
    QString name;
    bool connected = false;
    std::int64_t connectedSeconds = 0;

    bool operator==(const CaptureViewer&) const = default;
};

// The capture service's viewers, as the host screen lists and kicks them. Neither operation
// fails: the client logs its own failures. Lives on the UI thread.
class CaptureViewers {
public:
    virtual ~CaptureViewers() = default;

    // Empty while the service is not connected or the request failed.
    virtual QCoro::Task<QList<CaptureViewer>> listViewers() = 0;
    virtual QCoro::Task<> kickViewer(QString viewerId) = 0;
};

// Stands in where no capture service runs (every platform but Windows hosts): nobody is listed.
class NoCaptureViewers final : public CaptureViewers {
public:
    QCoro::Task<QList<CaptureViewer>> listViewers() override { co_return {}; }
    QCoro::Task<> kickViewer(QString) override { co_return; }
};

}  // namespace lumaris::app
