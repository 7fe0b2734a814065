#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "upnp/upnp_deadline.hpp"
#include "upnp/upnp_soap.hpp"
#include "upnp/upnp_types.hpp"

// HTTP exchanges with the LAN gateway. Every call blocks its thread (never call from inside an
// asynchronous task), runs its request on a private single-threaded runtime, and gives no result
// on any failure. All exchanges of the process pass one at a time through one lock.
namespace lumaris::service::upnp {

inline constexpr std::chrono::seconds kRequestTimeCap{2};
// A gateway's description or SOAP answer is a few kilobytes; anything longer is refused.
inline constexpr std::size_t kAnswerBodyLimit = 64 * 1024;

// The process-wide exchange lock, or nothing when it stays held elsewhere past `deadline`.
std::optional<std::unique_lock<std::mutex>> lock_http_until(const Deadline& deadline);

// The body of a GET, whatever the status.
std::optional<std::string> http_get_until(std::string_view url, const Deadline& deadline);

// Posts `body` as the SOAP action `action` of the control service.
std::optional<SoapAnswer> soap_post_response_until(const Control& control, std::string_view action, std::string body,
                                                   const Deadline& deadline);

// The body of a 2xx answer; another status is logged at debug level and gives nothing.
std::optional<std::string> soap_post_until(const Control& control, std::string_view action, std::string body,
                                           const Deadline& deadline);

}  // namespace lumaris::service::upnp
