/*
 * Finds the gateway's control URL by multicasting one search from the LAN address and examining
 * the answers one at a time. Each answer passes through ssdp_location, trusted_location, an HTTP
 * fetch of the description and find_gateway_control, and the first that yields a Control ends the
 * search. The socket and its io_context are local to one call and run on the calling thread, so
 * discovery blocks until it has a result or gives up.
 */
#include "upnp/upnp_discovery.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "ascii_text.hpp"
#include "upnp/upnp_address.hpp"
#include "upnp/upnp_http.hpp"
#include "upnp/upnp_soap.hpp"

namespace lumaris::service::upnp {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr char kSsdpGroup[] = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;
constexpr int kSearchHops = 4;
constexpr std::size_t kAnswerBufferSize = 2048;
constexpr std::chrono::milliseconds kReceiveSlice{50};

// The order is the preference: an earlier type wins even if a later one comes first in the
// description.
constexpr std::array kServiceTypes{kWanIpConnection2, kWanIpConnection1, kWanPppConnection1};

// An absolute URL is kept. Otherwise the location is cut at the first slash after its scheme and
// host, dropping its own path: after the scheme, host:5000/desc.xml with ctl/a gives
// host:5000/ctl/a.
std::string absolute_control_url(std::string_view control_url, std::string_view location) {
    if (control_url.starts_with("http")) return std::string(control_url);
    const auto scheme_end = location.find("://");
    const auto host_end =
        scheme_end == std::string_view::npos ? std::string_view::npos : location.find('/', scheme_end + 3);
    std::string url(location.substr(0, host_end));
    if (!control_url.starts_with('/')) url.push_back('/');
    url.append(control_url);
    return url;
}

// Waits for one datagram until `window` passes, looking at it at least every slice so that an
// abandoned search ends soon; nothing on time-out or error.
std::optional<std::size_t> receive_within(asio::io_context& io, udp::socket& socket, std::span<char> buffer,
                                          udp::endpoint& source, const Deadline& window) {
    // Empty until the handler has run, which tells a pending receive from one that finished, with
    // or without an error.
    std::optional<boost::system::error_code> outcome;
    std::size_t size = 0;
    socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), source,
                              [&](const boost::system::error_code& error, std::size_t received) {
                                  outcome = error;
                                  size = received;
                              });
    for (auto remaining = window.remaining(); !outcome && remaining > std::chrono::nanoseconds::zero();
         remaining = window.remaining()) {
        // A context that ran out of work stays stopped, and run_for would return at once without
        // this.
        io.restart();
        io.run_for(std::min<std::chrono::nanoseconds>(remaining, kReceiveSlice));
    }
    if (!outcome) {
        boost::system::error_code ignored;
        // The handler refers to locals of this call and the pending receive to the caller's
        // buffer, so the cancelled operation must be run to its end before returning.
        socket.cancel(ignored);
        io.restart();
        io.run();
        return std::nullopt;
    }
    if (*outcome) return std::nullopt;
    return size;
}

// The control of one answer, or nothing to skip it.
std::optional<Control> examine_answer(const udp::endpoint& source, std::string_view answer, const Deadline& deadline) {
    const auto location = ssdp_location(answer);
    // The location is checked before anything is fetched from it. The is_v4 test has to come
    // before to_v4, which throws for other addresses.
    if (!location || !source.address().is_v4() || !trusted_location(source.address().to_v4(), *location)) {
        return std::nullopt;
    }
    // The fetch is bounded by the overall deadline, not by the shorter search window.
    const auto description = http_get_until(*location, deadline);
    if (!description) return std::nullopt;
    return find_gateway_control(*description, *location);
}

}  // namespace

std::string_view ssdp_search_request() {
    // The HOST line repeats kSsdpGroup and kSsdpPort, so they have to change together.
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "\r\n";
}

std::optional<std::string> ssdp_location(std::string_view answer) {
    while (!answer.empty()) {
        const auto line_end = answer.find('\n');
        auto line = answer.substr(0, line_end);
        // A last line without a newline leaves the answer empty, which ends the loop after that
        // line is read.
        answer = line_end == std::string_view::npos ? std::string_view() : answer.substr(line_end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Splitting at the first colon keeps those inside the URL in the value. Lines without a
        // colon are skipped.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ascii_ignoring_case(trim_ascii_space(line.substr(0, colon)), "location")) {
            return std::string(trim_ascii_space(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::optional<GatewayUrl> trusted_location(const boost::asio::ip::address_v4& source, std::string_view location) {
    auto url = parse_gateway_url(location);
    if (!url || url->host != source || !is_private_or_link_local_ipv4(url->host)) return std::nullopt;
    return url;
}

std::optional<Control> find_gateway_control(std::string_view description, std::string_view location) {
    const auto gateway = parse_gateway_url(location);
    if (!gateway) return std::nullopt;
    for (const auto service_type : kServiceTypes) {
        const auto at = description.find(service_type);
        if (at == std::string_view::npos) continue;
        // Cuts out the service element around the match, so that the control URL of a neighbouring
        // service is not picked up. A missing tag extends the stretch to that end of the
        // description.
        const auto open = description.rfind("<service>", at);
        const auto start = open == std::string_view::npos ? 0 : open;
        const auto close = description.find("</service>", at);
        const auto stretch = description.substr(start, close == std::string_view::npos ? close : close - start);
        const auto control_url = inner_text(stretch, "controlURL");
        if (!control_url) continue;
        auto url = absolute_control_url(*control_url, location);
        const auto parsed = parse_gateway_url(url);
        // A URL that leads to another host ends the whole lookup instead of moving on to the next
        // type. Only the hosts are compared, so the control port may differ from the
        // description's.
        if (!parsed || parsed->host != gateway->host) return std::nullopt;
        return Control{.control_url = std::move(url), .service_type = std::string(service_type)};
    }
    return std::nullopt;
}

std::optional<Control> discover_control_url_until(const boost::asio::ip::address_v4& lan_ip, const Deadline& deadline) {
    const auto window = deadline.within(kSearchWindow);
    asio::io_context io(1);
    udp::socket socket(io);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    // Port 0 lets the system pick a free port, to which the answers then come back.
    if (!error) socket.bind(udp::endpoint(lan_ip, 0), error);
    if (error || window.passed()) return std::nullopt;

    const auto group = asio::ip::make_address_v4(kSsdpGroup);
    boost::system::error_code ignored;
    // These options are best effort: their errors are ignored, and only a failed send ends the
    // search.
    socket.set_option(asio::ip::multicast::hops(kSearchHops), ignored);
    socket.set_option(asio::ip::multicast::join_group(group, lan_ip), ignored);
    socket.set_option(asio::ip::multicast::outbound_interface(lan_ip), ignored);
    const auto request = ssdp_search_request();
    socket.send_to(asio::buffer(request.data(), request.size()), udp::endpoint(group, kSsdpPort), 0, error);
    if (error) return std::nullopt;

    std::array<char, kAnswerBufferSize> buffer{};
    // Each datagram received counts, even one that is skipped, so stray answers cannot prolong the
    // search.
    for (int examined = 0; examined < kMaxSearchAnswers; ++examined) {
        if (window.passed()) return std::nullopt;
        udp::endpoint source;
        const auto size = receive_within(io, socket, buffer, source, window);
        if (!size) return std::nullopt;
        if (auto control = examine_answer(source, std::string_view(buffer.data(), *size), deadline)) return control;
    }
    return std::nullopt;
}

}  // namespace lumaris::service::upnp
