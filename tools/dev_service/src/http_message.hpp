#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <optional>
#include <utility>

namespace lumaris::dev_service {

struct HttpRequest {
    QByteArray method;
    QString path;
    // The path as sent, still percent-encoded, for splitting into segments that may hold "/".
    QByteArray rawPath;
    QUrlQuery query;
    QList<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    QByteArray header(QByteArrayView lowerCaseName) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;  // besides Content-Type and Content-Length
    // Held back this long before it is sent, for tests of time limits.
    std::chrono::milliseconds delay{0};
};

enum class ParseStatus { Incomplete, Complete, Malformed, TooLarge };

inline constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
inline constexpr qsizetype kMaxBodyBytes = 8 * 1024 * 1024;

// The request line and header lines of a request (its head without the blank line after it);
// nothing when they are malformed.
std::optional<HttpRequest> parseRequestHead(QByteArrayView head);

// The response as sent: status line, Content-Type, extra headers, Content-Length,
// "Connection: close", body.
QByteArray serializeHttpResponse(const HttpResponse& response);

}  // namespace lumaris::dev_service
