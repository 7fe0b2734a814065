/*
 * Runs a small HTTP server on a thread of its own that plays a UPnP gateway for tests. The accept
 * loop hands each connection to a coroutine, which reads one request, picks out its SOAP action
 * and mapping key, and asks for a reply. Each request is logged first, then offered to the test's
 * script, and only if that gives nothing is it answered from the mapping table. The public methods
 * run on the test's threads and share that state with the server thread, so they read and change
 * it under the same locks.
 */
#include "upnp_fake_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <thread>

#include "upnp/upnp_soap.hpp"

namespace lumaris::service::testing_support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr std::string_view kEnvelopeEnd = "</s:Body></s:Envelope>\r\n";

std::string envelope(std::string_view content) {
    return std::string(kEnvelopeStart) + std::string(content) + std::string(kEnvelopeEnd);
}

// A missing element gives the same empty string as an empty one. Numeric arguments that cannot be
// parsed become 0 at the call sites.
std::string argument(const std::string& body, std::string_view name) {
    return upnp::inner_text(body, name).value_or("");
}

}  // namespace

GatewayReply upnp_fault(int code) {
    return {.status = 500,
            .body = envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                             "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                             std::to_string(code) +
                             "</errorCode><errorDescription>error</errorDescription></UPnPError></detail></s:Fault>")};
}

// Held by pointer so that its address stays fixed: the server thread and the suspended coroutines
// refer to it directly. The acceptor is built from `io` and `port` is read from the acceptor, so
// the declaration order matters.
struct FakeGateway::Server {
    asio::io_context io;
    tcp::acceptor acceptor;
    std::string address;
    std::uint16_t port;
    std::thread thread;

    // Guards `script` alone and is held while the script runs, so a script must not call
    // `set_script`.
    std::mutex script_mutex;
    Script script;
    // Guards the external address, the description, the table and the request log.
    mutable std::mutex mutex;
    std::string external_ip = "11.22.33.44";  // public, so that forwards count; never sent to
    std::string description;
    std::map<MappingKey, Mapping> table;
    std::vector<GatewayRequest> seen;

    // Port 0 lets the system choose a free port, which is then read back from the bound acceptor.
    // The acceptor already listens here, so a client can connect before the server thread runs.
    explicit Server(const std::string& address_text)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address_text), 0)),
          address(address_text),
          port(acceptor.local_endpoint().port()) {}

    GatewayReply answer(const GatewayRequest& request) {
        {
            // Logged before the script is asked, so a script that counts requests finds the
            // current one included. The lock is released again first, which lets the script call
            // the table and log methods.
            std::lock_guard lock(mutex);
            seen.push_back(request);
        }
        {
            // Scripts keep state between calls and may change the table, so they run under a
            // lock of their own.
            std::lock_guard lock(script_mutex);
            if (script) {
                // A scripted reply skips the table entirely: an AddPortMapping answered here
                // stores nothing unless the script does so itself.
                if (auto scripted = script(request)) return *scripted;
            }
        }
        std::lock_guard lock(mutex);
        return default_answer(request);
    }

    // The caller must hold `mutex`. Any request other than a GET is judged by its action alone,
    // whatever its path.
    GatewayReply default_answer(const GatewayRequest& request) {
        if (request.method == "GET") {
            if (request.target == "/rootDesc.xml") return {.body = description};
            return {.status = 404};
        }
        const auto response = [&](std::string_view content) {
            return GatewayReply{.body = envelope("<u:" + request.action + "Response xmlns:u=\"" +
                                                 std::string(upnp::kWanIpConnection1) + "\">" + std::string(content) +
                                                 "</u:" + request.action + "Response>")};
        };
        // The protocol is part of the key, so UDP 5000 and TCP 5000 are separate mappings.
        // Requests without these arguments look up port 0 with an empty protocol.
        const MappingKey key{request.external_port, request.protocol};
        const auto found = table.find(key);
        if (request.action == "GetExternalIPAddress") {
            return response("<NewExternalIPAddress>" + external_ip + "</NewExternalIPAddress>");
        }
        if (request.action == "GetSpecificPortMappingEntry") {
            if (found == table.end()) return upnp_fault(714);
            const auto& entry = found->second;
            return response("<NewInternalPort>" + std::to_string(entry.internal_port) + "</NewInternalPort>" +
                            "<NewInternalClient>" + entry.client + "</NewInternalClient><NewEnabled>1</NewEnabled>" +
                            "<NewPortMappingDescription>" + entry.description + "</NewPortMappingDescription>" +
                            "<NewLeaseDuration>" + std::to_string(entry.lease) + "</NewLeaseDuration>");
        }
        if (request.action == "AddPortMapping") {
            const auto client = argument(request.body, "NewInternalClient");
            // Only a different client is a conflict. If A holds UDP 5000, B gets fault 718 and the
            // entry stays as it was, while A asking again overwrites its port, description and
            // lease.
            if (found != table.end() && found->second.client != client) return upnp_fault(718);
            table[key] =
                Mapping{.client = client,
                        .internal_port = upnp::parse_u16(argument(request.body, "NewInternalPort")).value_or(0),
                        .description = argument(request.body, "NewPortMappingDescription"),
                        .lease = upnp::parse_u32(argument(request.body, "NewLeaseDuration")).value_or(0)};
            return response("");
        }
        if (request.action == "DeletePortMapping") {
            if (found == table.end()) return upnp_fault(714);
            table.erase(found);
            return response("");
        }
        return upnp_fault(401);
    }

    // The coroutine owns the socket, so returning on any path closes the connection. Read and
    // write errors arrive as values, so a client that drops out just ends its own exchange.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> message;
        const auto [read_error, read] =
            co_await http::async_read(socket, buffer, message, asio::as_tuple(asio::use_awaitable));
        if (read_error) co_return;
        GatewayRequest request{.method = std::string(message.method_string()),
                               .target = std::string(message.target()),
                               .content_type = std::string(message[http::field::content_type]),
                               .soap_action_header = std::string(message["soapaction"]),
                               .body = message.body()};
        // A header ending in `#AddPortMapping"` first yields `AddPortMapping"`, then loses the
        // closing quote. Without a '#' the action stays empty, which the default answer to a POST
        // turns into fault 401.
        const auto hash = request.soap_action_header.find('#');
        if (hash != std::string::npos) {
            request.action = request.soap_action_header.substr(hash + 1);
            if (!request.action.empty() && request.action.back() == '"') request.action.pop_back();
        }
        request.external_port = upnp::parse_u16(argument(request.body, "NewExternalPort")).value_or(0);
        request.protocol = argument(request.body, "NewProtocol");

        const auto reply = answer(request);
        if (reply.silent) {
            // Holds the connection until the client gives up or the gateway stops.
            std::array<char, 1> byte{};
            co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
        response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        response.set(http::field::connection, "close");
        response.body() = reply.body;
        // Derives Content-Length from the body, so it has to follow the body assignment.
        response.prepare_payload();
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Each connection gets its own coroutine, so a silent one does not hold up the next. All of
    // them share one thread, however, so a script that blocks stalls every connection.
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

FakeGateway::FakeGateway(std::string address) : server_(std::make_unique<Server>(address)) {
    // Queued before the thread starts, as `run` would return at once if it found no work.
    asio::co_spawn(server_->io, server_->accept_loop(), asio::detached);
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeGateway::~FakeGateway() {
    stop();
}

void FakeGateway::stop() {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (!server_->thread.joinable()) return;
    server_->io.stop();
    // The join comes before the acceptor is touched, because the server thread may be using it
    // until then. For the same reason a script must not call this: the thread would be joining
    // itself.
    server_->thread.join();
    boost::system::error_code ignored;
    server_->acceptor.close(ignored);
}

std::uint16_t FakeGateway::port() const {
    // Uses the saved number, which stays valid after the acceptor is closed.
    return server_->port;
}

std::string FakeGateway::url(std::string_view path) const {
    return "http://" + server_->address + ":" + std::to_string(port()) + std::string(path);
}

upnp::Control FakeGateway::control(std::string_view service_type) const {
    return {.control_url = url("/ctl/IPConn"), .service_type = std::string(service_type)};
}

void FakeGateway::set_script(Script script) {
    // Waits for a script call in progress to finish. An empty script brings back the default
    // answers.
    std::lock_guard lock(server_->script_mutex);
    server_->script = std::move(script);
}

void FakeGateway::set_external_ip(std::string address) {
    std::lock_guard lock(server_->mutex);
    server_->external_ip = std::move(address);
}

void FakeGateway::set_description(std::string description) {
    std::lock_guard lock(server_->mutex);
    server_->description = std::move(description);
}

void FakeGateway::put_mapping(std::uint16_t external_port, std::string protocol, Mapping mapping) {
    std::lock_guard lock(server_->mutex);
    // Replaces any existing entry, without the client check that AddPortMapping makes.
    server_->table[{external_port, std::move(protocol)}] = std::move(mapping);
}

std::optional<FakeGateway::Mapping> FakeGateway::mapping(std::uint16_t external_port, std::string_view protocol) const {
    std::lock_guard lock(server_->mutex);
    const auto found = server_->table.find({external_port, std::string(protocol)});
    if (found == server_->table.end()) return std::nullopt;
    return found->second;
}

std::map<FakeGateway::MappingKey, FakeGateway::Mapping> FakeGateway::mappings() const {
    std::lock_guard lock(server_->mutex);
    return server_->table;
}

void FakeGateway::clear_mappings() {
    std::lock_guard lock(server_->mutex);
    server_->table.clear();
}

std::vector<GatewayRequest> FakeGateway::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->seen;
}

std::size_t FakeGateway::count(std::string_view action) const {
    std::lock_guard lock(server_->mutex);
    // Counts scripted, silent and refused requests too, since all are logged before being
    // answered.
    return static_cast<std::size_t>(std::ranges::count_if(
        server_->seen, [action](const GatewayRequest& request) { return request.action == action; }));
}

}  // namespace lumaris::service::testing_support
