#pragma once

#include <QJsonObject>

#include <optional>
#include <vector>

#include "http_message.hpp"

namespace lumaris::dev_service {

// A scripted answer for the requests of one method and path, in place of (or, without a status,
// in addition to) the normal one.
struct Fault {
    QByteArray method;
    QString path;
    std::optional<int> status;  // none: the normal answer, held back by `delay`
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds delay{0};
    std::optional<int> times;  // none: every matching request until cleared

    // From {"method", "path", "status"?, "body"? (object or text), "headers"? (object of texts),
    // "delay_ms"?, "times"?}.
    static std::optional<Fault> fromJson(const QJsonObject& json);
};

class FaultPlan {
public:
    void add(Fault fault);
    void clear();

    // The first fault that applies to `request`, used up once.
    std::optional<Fault> take(const HttpRequest& request);

private:
    std::vector<Fault> faults_;
};

}  // namespace lumaris::dev_service
