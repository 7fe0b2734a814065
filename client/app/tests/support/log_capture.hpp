#pragma once

#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <optional>

namespace lumaris::app::testing {

// Keeps the lines that `keep` makes of what Qt logs, from any thread, while it lives; a message it
// answers with nothing is left out. One at a time per process.
class LogCapture {
public:
    using Keep = std::function<std::optional<QString>(QtMsgType, const QMessageLogContext&, const QString&)>;

    explicit LogCapture(Keep keep);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    void clear();

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    const Keep keep_;
    QtMessageHandler previous_;
    mutable std::mutex mutex_;
    QStringList lines_;
};

}  // namespace lumaris::app::testing
