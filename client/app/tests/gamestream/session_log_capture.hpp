#pragma once

#include <QStringList>

#include <mutex>

#include <QtGlobal>

namespace lumaris::app::testing {

// Collects the records of the GameStream session's logger, debug ones included, as
// "<LEVEL> <message>", while it exists. One at a time per process.
class SessionLogCapture {
public:
    SessionLogCapture();
    ~SessionLogCapture();

    SessionLogCapture(const SessionLogCapture&) = delete;
    SessionLogCapture& operator=(const SessionLogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QtMessageHandler previous_;
    mutable std::mutex mutex_;
    QStringList lines_;
};

}  // namespace lumaris::app::testing
