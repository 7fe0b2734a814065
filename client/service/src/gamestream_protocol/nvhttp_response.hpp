#pragma once

#include <cstdint>
#include <string_view>

#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_protocol/protocol_error.hpp"
#include "secret_string.hpp"

namespace lumaris::service {

// Every NVHTTP body starts with this prolog, directly followed by one `root` element.
inline constexpr std::string_view kNvHttpXmlProlog = R"(<?xml version="1.0" encoding="utf-8"?>)";

// An XML reply with its HTTP status. The body can carry session keys: it is wiped when released.
class PortableNvHttpResponse {
public:
    // The prolog followed by a fixed document.
    static PortableNvHttpResponse runtime_xml(std::uint16_t status_code, std::string_view document);

    std::string_view body() const { return body_.view(); }
    std::uint16_t status_code() const { return status_code_; }
    // Hands the body over; the response is left empty.
    SecretString take_body() && { return std::move(body_); }

private:
    friend PortableNvHttpResponse xml_response_owned(std::uint16_t status_code, SecretString document);
    PortableNvHttpResponse(std::uint16_t status_code, SecretString body)
        : body_(std::move(body)), status_code_(status_code) {}

    SecretString body_;
    std::uint16_t status_code_;
};

// The prolog followed by a document built at run time; the document is wiped once copied.
PortableNvHttpResponse xml_response_owned(std::uint16_t status_code, SecretString document);

// The refusal of a request without a valid admission or session, shaped for its endpoint.
PortableNvHttpResponse unauthorized_response(NvHttpEndpoint endpoint);
// The generic reply to a protocol error.
PortableNvHttpResponse error_response(const PortableGameStreamProtocolError& error);
// The reply to a failed launch: with `<gamesession>0</gamesession>` where the viewer reads it.
PortableNvHttpResponse launch_error_response(const PortableGameStreamProtocolError& error);
PortableNvHttpResponse punch_accepted_response();
PortableNvHttpResponse punch_no_targets_response();
PortableNvHttpResponse cancel_accepted_response();

// Fixed replies of the connection task and the launch handling.
PortableNvHttpResponse malformed_request_response();
PortableNvHttpResponse host_stopped_response();
PortableNvHttpResponse runtime_unavailable_response();
PortableNvHttpResponse host_not_authorized_response();
PortableNvHttpResponse cleanup_failed_response();

}  // namespace lumaris::service
