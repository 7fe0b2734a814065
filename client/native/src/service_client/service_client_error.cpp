/*
 * Turns a failed call's kind into one line of text, adding the stored reason after a fixed prefix
 * where the kind carries one.
 */
#include "service_client/service_client_error.hpp"

namespace lumaris::native {

std::string ServiceClientError::message() const {
    switch (kind) {
        case Kind::NotConnected:
            return "Not connected";
        case Kind::ConnectFailed:
            return "Failed to connect to service: " + reason;
        case Kind::SerializeFailed:
            return "Failed to serialize command: " + reason;
        case Kind::WriteLengthFailed:
            return "Failed to write length: " + reason;
        case Kind::WriteCommandFailed:
            return "Failed to write command: " + reason;
        case Kind::ReadLengthFailed:
            return "Failed to read length: " + reason;
        case Kind::ReadResponseFailed:
            return "Failed to read response: " + reason;
        case Kind::ParseFailed:
            return "Failed to parse response: " + reason;
        // The service's own words go out without a prefix, so an empty reason gives an empty
        // message.
        case Kind::Service:
            return reason;
        case Kind::UnexpectedResponse:
            return "Unexpected response";
        case Kind::LockError:
            return "Lock error";
    }
    // Reached only for a value outside the enumerators, since the switch returns for each of them.
    return "Unknown error";
}

}  // namespace lumaris::native
