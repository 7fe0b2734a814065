#pragma once

#include <QString>

namespace lumaris::app {

enum class ConnectionErrorKind {
    Cancelled,  // the caller gave the attempt up, or a newer one superseded it
    Timeout,    // the attempt's time ran out
    State,      // the attempt cannot go on in the present state of the session or the signaling client
    Refused,    // the host answered the request with a refusal
    Failed,     // the service refused, or a step failed
};

// Why a direct connection did not come about, with the text the calling screen shows.
struct ConnectionError {
    ConnectionErrorKind kind = ConnectionErrorKind::Failed;
    QString message;

    static ConnectionError cancelled(QString message) { return {ConnectionErrorKind::Cancelled, std::move(message)}; }
    static ConnectionError timeout(QString message) { return {ConnectionErrorKind::Timeout, std::move(message)}; }
    static ConnectionError state(QString message) { return {ConnectionErrorKind::State, std::move(message)}; }
    static ConnectionError refused(QString message) { return {ConnectionErrorKind::Refused, std::move(message)}; }
    static ConnectionError failed(QString message) { return {ConnectionErrorKind::Failed, std::move(message)}; }

    bool operator==(const ConnectionError&) const = default;
};

}  // namespace lumaris::app
