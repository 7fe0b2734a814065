#pragma once

#include <string>

namespace lumaris::native {

struct ServiceClientError {
    enum class Kind {
        NotConnected,
        ConnectFailed,
        SerializeFailed,
        WriteLengthFailed,
        WriteCommandFailed,
        ReadLengthFailed,
        ReadResponseFailed,
        ParseFailed,
        Service,
        UnexpectedResponse,
        LockError,
    };

    Kind kind = Kind::NotConnected;
    std::string reason;  // the system's or the service's text, where the kind has one

    static ServiceClientError of(Kind kind, std::string reason = {}) { return {kind, std::move(reason)}; }

    std::string message() const;
};

}  // namespace lumaris::native
