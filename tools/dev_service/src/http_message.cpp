/*
 * Converts between HTTP/1.x bytes and the request and response structs. Parsing takes a complete
 * head, reads the request line first and then each header line, and gives up at the first
 * malformed one. The body is not handled here on the way in; on the way out the response is
 * written whole.
 */
#include "http_message.hpp"

#include <QUrl>

namespace lumaris::dev_service {
namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 426:
            return "Upgrade Required";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // A status not listed still gets a phrase, so the status line keeps its three parts.
            return "Status";
    }
}

bool parseRequestLine(QByteArrayView line, HttpRequest& request) {
    const QList<QByteArray> parts = line.toByteArray().split(' ');
    // Exactly three parts are required, so a doubled space makes an empty fourth part and the line
    // is refused. The target must be a path, not a full URL.
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/1.")) {
        return false;
    }
    request.method = parts[0];
    const QUrl target = QUrl::fromEncoded(parts[1]);
    if (!target.isValid()) return false;
    // The two paths differ when something is encoded: for "/a%2Fb?x=1", `path` is "/a/b" while
    // `rawPath` is "/a%2Fb". Neither includes the query.
    request.path = target.path(QUrl::FullyDecoded);
    const qsizetype queryStart = parts[1].indexOf('?');
    request.rawPath = queryStart < 0 ? parts[1] : parts[1].first(queryStart);
    request.query = QUrlQuery(target);
    return true;
}

bool parseHeaderLine(QByteArrayView line, HttpRequest& request) {
    const qsizetype colon = line.indexOf(':');
    // Refuses a line without a colon (-1) and one with nothing before it (0).
    if (colon <= 0) return false;
    // Names are lowered here so that header() can compare bytes directly. Only the first colon
    // splits, so "Host: localhost:80" keeps "localhost:80" as its value.
    request.headers.append(
        {line.first(colon).trimmed().toByteArray().toLower(), line.sliced(colon + 1).trimmed().toByteArray()});
    return true;
}

}  // namespace

QByteArray HttpRequest::header(QByteArrayView lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        // When a name is repeated the first value wins. An absent header and one with an empty
        // value look the same to the caller.
        if (name == lowerCaseName) return value;
    }
    return {};
}

std::optional<HttpRequest> parseRequestHead(QByteArrayView head) {
    HttpRequest request;
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    // split() returns at least one element, so front() exists even for an empty head. Lines are
    // cut at '\n', which leaves a '\r' at the end to strip.
    bool valid = parseRequestLine(QByteArrayView(lines.front()).chopped(lines.front().endsWith('\r') ? 1 : 0), request);
    for (qsizetype i = 1; valid && i < lines.size(); ++i) {
        QByteArrayView line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        valid = parseHeaderLine(line, request);
    }
    if (!valid) return std::nullopt;
    return request;
}

QByteArray serializeHttpResponse(const HttpResponse& response) {
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    // Content-Type is left out when there is no body to describe, even if contentType is set.
    if (!response.body.isEmpty()) bytes += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers) bytes += name + ": " + value + "\r\n";
    // Counts the body's bytes, so text must already be encoded when it is put there.
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    bytes += response.body;
    return bytes;
}

}  // namespace lumaris::dev_service
