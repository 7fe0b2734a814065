#pragma once

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace lumaris::app::testing {

// Keeps the warnings Qt logs, from any thread, while it lives. One at a time per process.
class WarningCapture {
public:
    WarningCapture();
    ~WarningCapture();
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    QStringList warnings() const;
    void clear();

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QtMessageHandler previous_;
    mutable std::mutex mutex_;
    QStringList warnings_;
};

}  // namespace lumaris::app::testing
