#pragma once

#include <QString>

#include "signaling/signaling_error.hpp"

namespace lumaris::app {

enum class GameStreamErrorKind {
    Argument,   // a caller's value broke a rule; nothing was stored or sent
    State,      // the session or its capability does not allow the operation now
    Format,     // a host reply or a setting is malformed
    Transport,  // the connection or the TLS pin check failed
    Timeout,    // a bounded wait ran out, directly or over the relay
    Relay,      // the signaling relay refused or lost the request
};

// An error of the GameStream client, with the text that the session shows or logs.
struct GameStreamError {
    GameStreamErrorKind kind = GameStreamErrorKind::State;
    QString message;

    // "<name>: <rule>", with ": <value>" when a value is given. Secrets are never given as values.
    static GameStreamError argument(const QString& name, const QString& rule, const QString& value = {});
    static GameStreamError state(QString message) { return {GameStreamErrorKind::State, std::move(message)}; }
    static GameStreamError format(QString message) { return {GameStreamErrorKind::Format, std::move(message)}; }
    static GameStreamError transport(QString message) { return {GameStreamErrorKind::Transport, std::move(message)}; }
    static GameStreamError timeout(QString message) { return {GameStreamErrorKind::Timeout, std::move(message)}; }
    static GameStreamError relay(const SignalingError& error);

    bool operator==(const GameStreamError&) const = default;
};

}  // namespace lumaris::app
