/*
 * Reads or rewrites the max-message-size line of a session description by regular expression,
 * leaving the other lines as they are.
 */
#include "sdp_message_size.hpp"

#include <regex>

namespace lumaris::webrtc::testing {
namespace {

const std::regex kStated("a=max-message-size:([0-9]+)");

}  // namespace

std::string withMaxMessageSize(const std::string& sdp, std::size_t bytes) {
    const std::string attribute = "a=max-message-size:" + std::to_string(bytes);
    if (std::regex_search(sdp, kStated)) return std::regex_replace(sdp, kStated, attribute);
    // $1 puts the matched port line back before the new one. Without such a line, ended by CRLF,
    // the text returns unchanged.
    return std::regex_replace(sdp, std::regex("(a=sctp-port:[0-9]+\r\n)"), "$1" + attribute + "\r\n");
}

std::optional<std::size_t> statedMaxMessageSize(const std::string& sdp) {
    std::smatch stated;
    if (!std::regex_search(sdp, stated, kStated)) return std::nullopt;
    return std::stoull(stated[1].str());
}

}  // namespace lumaris::webrtc::testing
