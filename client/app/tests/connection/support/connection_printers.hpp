/*
 * Gives GoogleTest its text for connection errors, phases and modes; it finds PrintTo by
 * argument-dependent lookup, so the overloads must stay in the namespace of the types they print.
 */
#pragma once

#include <ostream>

#include "connection/connection_error.hpp"
#include "connection/connection_state.hpp"

// Readable connection values in GoogleTest failure messages.
namespace lumaris::app {

inline void PrintTo(const ConnectionError& error, std::ostream* out) {
    *out << "ConnectionError(" << static_cast<int>(error.kind) << ", \"" << error.message.toStdString() << "\")";
}

inline void PrintTo(ConnectionPhase phase, std::ostream* out) {
    *out << toString(phase).toStdString();
}

inline void PrintTo(ConnectionMode mode, std::ostream* out) {
    *out << toString(mode).toStdString();
}

}  // namespace lumaris::app
