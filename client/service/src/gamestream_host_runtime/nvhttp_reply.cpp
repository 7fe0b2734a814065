/*
 * Turns a response into the bytes to send: the status code picks its reason phrase, and the head
 * is formatted around the size of the body that follows it.
 */
#include "gamestream_host_runtime/nvhttp_reply.hpp"

#include <fmt/format.h>

namespace lumaris::service {

std::string_view nvhttp_reason_phrase(std::uint16_t status_code) {
    switch (status_code) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // A code outside the list still gets a phrase, so 403 gives "403 Unknown".
            return "Unknown";
    }
}

SecretString frame_nvhttp_reply(PortableNvHttpResponse response) {
    // Read before the body is taken, since that step gives the response up.
    const std::uint16_t status = response.status_code();
    const SecretString body = std::move(response).take_body();
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
        nvhttp_reason_phrase(status), body.size());
    SecretString reply;
    // Room for both parts is asked for once, ahead of the two appends.
    reply.reserve(head.size() + body.size());
    reply.append(head);
    reply.append(body.view());
    return reply;
}

}  // namespace lumaris::service
