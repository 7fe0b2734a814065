#pragma once

#include <QJsonArray>

#include "bounded_journal.hpp"
#include "http_message.hpp"

namespace lumaris::dev_service {

// The requests the double answered, in arrival order, for tests to inspect: the latest
// kMaxEntries, and fewer when their bodies add up to more than kMaxBytes.
class RequestJournal {
public:
    static constexpr std::size_t kMaxEntries = 1000;
    static constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;

    void record(const HttpRequest& request);
    void clear();

    // The requests whose path equals `path` (all of them when it is empty), as JSON objects with
    // `method`, `path`, `query`, `headers` (lower-case names) and `body` (text).
    QJsonArray toJson(const QString& path) const;

private:
    BoundedJournal<HttpRequest> requests_{kMaxEntries, kMaxBytes};
};

}  // namespace lumaris::dev_service
