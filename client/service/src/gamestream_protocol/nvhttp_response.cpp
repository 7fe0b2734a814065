/*
 * Builds the XML replies of the NVHTTP endpoints. Each of them ends in runtime_xml, which joins
 * the prolog and a finished document in a SecretString. Protocol errors go through error_reply_for
 * to get a status and a text, while launch errors first try the bodies that carry a gamesession
 * element and then fall back to the generic form. The status is given twice, as the HTTP status
 * and in the root element, and the two must stay equal.
 */
#include "gamestream_protocol/nvhttp_response.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace lumaris::service {

namespace {

using ProtocolKind = PortableGameStreamProtocolError::Kind;

// The text is a view, so it must point at storage that outlives the reply's construction; the
// table below uses string literals.
struct ErrorReply {
    std::uint16_t status;
    std::string_view text;
};

// Several kinds share one reply, so the client can't tell them apart: TooLarge and SessionGuard
// both read 400, "Bad Request". The switch has no default, which lets a compiler warn about a kind
// without a case; a value outside the enumeration ends at the final 500.
ErrorReply error_reply_for(ProtocolKind kind) {
    switch (kind) {
        case ProtocolKind::InvalidConfiguration:
        case ProtocolKind::Malformed:
        case ProtocolKind::TooLarge:
        case ProtocolKind::UnsupportedMethod:
        case ProtocolKind::InvalidLaunchRequest:
        case ProtocolKind::SessionGuard:
            return {400, "Bad Request"};
        case ProtocolKind::UnsupportedEndpoint:
            return {404, "Not Found"};
        case ProtocolKind::LegacyPairingDisabled:
            return {410, "Legacy pairing is disabled"};
        case ProtocolKind::StateUnavailable:
        case ProtocolKind::RandomFailed:
            return {500, "Internal Server Error"};
        case ProtocolKind::LaunchNotAuthorized:
        case ProtocolKind::SessionNotActive:
            return {401, "Client not authorized"};
        case ProtocolKind::ViewerAlreadyActive:
            return {503, "Viewer already has an active session"};
        case ProtocolKind::RuntimeSetupRequired:
            return {503, "GameStream runtime setup is required"};
    }
    return {500, "Internal Server Error"};
}

}  // namespace

PortableNvHttpResponse PortableNvHttpResponse::runtime_xml(std::uint16_t status_code, std::string_view document) {
    SecretString body;
    // Room for both parts is reserved first, so the appends need not move a body that may hold
    // session keys to a larger buffer.
    body.reserve(kNvHttpXmlProlog.size() + document.size());
    body.append(kNvHttpXmlProlog);
    // The document goes in as it is, so the caller must have escaped any variable text in it.
    body.append(document);
    return PortableNvHttpResponse(status_code, std::move(body));
}

PortableNvHttpResponse xml_response_owned(std::uint16_t status_code, SecretString document) {
    // `document` wipes itself on the way out.
    return PortableNvHttpResponse::runtime_xml(status_code, document.view());
}

// Launch, Cancel and Punch each report their own result element as 0 beside the error. ServerInfo
// has no such element and leaves the switch for the plain 401 body, which also covers a value
// outside the enumeration.
PortableNvHttpResponse unauthorized_response(NvHttpEndpoint endpoint) {
    switch (endpoint) {
        case NvHttpEndpoint::ServerInfo:
            break;
        case NvHttpEndpoint::Launch:
            return PortableNvHttpResponse::runtime_xml(
                401,
                R"(<root status_code="401"><gamesession>0</gamesession><error>Client not authorized</error></root>)");
        case NvHttpEndpoint::Cancel:
            return PortableNvHttpResponse::runtime_xml(
                401, R"(<root status_code="401"><cancel>0</cancel><error>Client not authorized</error></root>)");
        case NvHttpEndpoint::Punch:
            return PortableNvHttpResponse::runtime_xml(
                401, R"(<root status_code="401"><punch>0</punch><error>Client not authorized</error></root>)");
    }
    return PortableNvHttpResponse::runtime_xml(
        401, R"(<root status_code="401"><error>Client not authorized</error></root>)");
}

PortableNvHttpResponse error_response(const PortableGameStreamProtocolError& error) {
    const auto [status, text] = error_reply_for(error.kind());
    // The text is not escaped here, so entries of error_reply_for must stay free of XML markup.
    // For UnsupportedEndpoint the pair is 404 and "Not Found", and 404 appears both as the HTTP
    // status and in the root.
    return PortableNvHttpResponse::runtime_xml(
        status, fmt::format(R"(<root status_code="{}"><error>{}</error></root>)", status, text));
}

// Only the three kinds listed get a gamesession element. Any other kind, such as
// RuntimeSetupRequired with its 503, takes the generic body with just an error element.
PortableNvHttpResponse launch_error_response(const PortableGameStreamProtocolError& error) {
    switch (error.kind()) {
        case ProtocolKind::InvalidLaunchRequest:
            return PortableNvHttpResponse::runtime_xml(
                400,
                R"(<root status_code="400"><gamesession>0</gamesession><error>Invalid stream parameters</error></root>)");
        case ProtocolKind::LaunchNotAuthorized:
            return unauthorized_response(NvHttpEndpoint::Launch);
        case ProtocolKind::ViewerAlreadyActive:
            return PortableNvHttpResponse::runtime_xml(
                503,
                R"(<root status_code="503"><gamesession>0</gamesession><error>Viewer already has an active session</error></root>)");
        default:
            return error_response(error);
    }
}

PortableNvHttpResponse punch_accepted_response() {
    return PortableNvHttpResponse::runtime_xml(200, R"(<root status_code="200"><punch>1</punch></root>)");
}

PortableNvHttpResponse punch_no_targets_response() {
    // The punch element is 0 here and 1 in the accepted reply, so the body alone tells the two
    // apart.
    return PortableNvHttpResponse::runtime_xml(
        400, R"(<root status_code="400"><punch>0</punch><error>No usable endpoints</error></root>)");
}

PortableNvHttpResponse cancel_accepted_response() {
    return PortableNvHttpResponse::runtime_xml(200, R"(<root status_code="200"><cancel>1</cancel></root>)");
}

PortableNvHttpResponse malformed_request_response() {
    return PortableNvHttpResponse::runtime_xml(400,
                                               R"(<root status_code="400"><error>Malformed request</error></root>)");
}

PortableNvHttpResponse host_stopped_response() {
    return PortableNvHttpResponse::runtime_xml(
        503, R"(<root status_code="503"><error>GameStream host stopped</error></root>)");
}

PortableNvHttpResponse runtime_unavailable_response() {
    return PortableNvHttpResponse::runtime_xml(
        503, R"(<root status_code="503"><error>GameStream runtime unavailable</error></root>)");
}

PortableNvHttpResponse host_not_authorized_response() {
    // This concerns the host's own authorisation, so it answers 503, unlike the 401 that
    // unauthorized_response gives a client.
    return PortableNvHttpResponse::runtime_xml(
        503, R"(<root status_code="503"><error>GameStream host is not authorized</error></root>)");
}

PortableNvHttpResponse cleanup_failed_response() {
    return PortableNvHttpResponse::runtime_xml(
        500, R"(<root status_code="500"><error>GameStream cleanup failed</error></root>)");
}

}  // namespace lumaris::service
