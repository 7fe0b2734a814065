/*
 * Keeps copies of requests in a bounded journal and renders them as JSON only when they are read,
 * filtered by path.
 */
#include "request_journal.hpp"

#include <QJsonObject>

namespace lumaris::dev_service {

void RequestJournal::record(const HttpRequest& request) {
    // Only the body counts towards the byte limit; path, query and headers do not.
    requests_.append(request, request.body.size());
}

void RequestJournal::clear() {
    requests_.clear();
}

QJsonArray RequestJournal::toJson(const QString& path) const {
    QJsonArray records;
    requests_.forEach([&](const HttpRequest& request) {
        // The comparison is exact and leaves the query out, as that is a field of its own.
        if (!path.isEmpty() && request.path != path) return;
        QJsonObject headers;
        for (const auto& [name, value] : request.headers)
            headers.insert(QString::fromLatin1(name), QString::fromUtf8(value));
        // Body bytes that are not valid UTF-8 become replacement characters, so a binary body does
        // not come back unchanged.
        records.append(QJsonObject{
            {QStringLiteral("method"), QString::fromLatin1(request.method)},
            {QStringLiteral("path"), request.path},
            {QStringLiteral("query"), request.query.toString(QUrl::FullyDecoded)},
            {QStringLiteral("headers"), headers},
            {QStringLiteral("body"), QString::fromUtf8(request.body)},
        });
    });
    return records;
}

}  // namespace lumaris::dev_service
