#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace lumaris::app {

enum class SignalingErrorKind {
    InvalidArgument,  // a builder or call refused its arguments; nothing was sent
    State,            // the operation cannot run in the client's present state
    Timeout,          // a bounded wait ran out
    NotConnected,     // "Not connected to signaling server"
    Connection,       // the socket could not be opened or failed
};

// An error of the signaling client, with the text that callers show or log.
struct SignalingError {
    SignalingErrorKind kind = SignalingErrorKind::State;
    QString message;
    // The limit of a wait that ran out.
    std::optional<std::chrono::milliseconds> timeLimit;

    // "<name>: <rule>", with ": <value>" when the offending value is worth naming.
    static SignalingError argument(const QString& name, const QString& rule, const QString& value = {});
    static SignalingError invalid(QString message) { return {SignalingErrorKind::InvalidArgument, std::move(message)}; }
    static SignalingError state(QString message) { return {SignalingErrorKind::State, std::move(message)}; }
    static SignalingError timeout(QString message, std::chrono::milliseconds limit) {
        return {SignalingErrorKind::Timeout, std::move(message), limit};
    }
    static SignalingError notConnected();

    bool operator==(const SignalingError&) const = default;
};

}  // namespace lumaris::app
