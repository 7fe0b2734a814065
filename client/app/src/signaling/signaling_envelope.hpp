#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace lumaris::app {

// One message that this system writes on the signaling socket. On the wire it is one text frame
// holding {"type": <name>, "payload": <object or null>}, `type` first and the payload's keys in
// the order they were written: the order is part of the wire format.
struct SignalingEnvelope {
    QString type;
    nlohmann::ordered_json payload;  // an object, or null for Ping and Disconnect

    // The frame's text: compact JSON, non-ASCII characters as they are.
    QString toJson() const;

    bool operator==(const SignalingEnvelope&) const = default;
};

}  // namespace lumaris::app
