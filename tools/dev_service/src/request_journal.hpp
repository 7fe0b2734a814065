#pragma once

#include <QJsonArray>

#include <vector>

#include "http_message.hpp"

namespace lumaris::dev_service {

// Every request the double answered, in arrival order, for tests to inspect.
class RequestJournal {
public:
    void record(const HttpRequest& request);
    void clear();

    // The requests whose path equals `path` (all of them when it is empty), as JSON objects with
    // `method`, `path`, `query`, `headers` (lower-case names) and `body` (text).
    QJsonArray toJson(const QString& path) const;

private:
    std::vector<HttpRequest> requests_;
};

}  // namespace lumaris::dev_service
