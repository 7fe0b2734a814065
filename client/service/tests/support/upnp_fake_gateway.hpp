#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upnp/upnp_types.hpp"

namespace lumaris::service::testing_support {

// One HTTP request as the fake gateway saw it.
struct GatewayRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string soap_action_header;
    std::string action;  // the name after '#' in the SOAPAction header
    std::string body;
    std::uint16_t external_port = 0;  // NewExternalPort, when the body has one
    std::string protocol;             // NewProtocol
};

struct GatewayReply {
    unsigned status = 200;
    std::string body;
    bool silent = false;  // keep the connection open and never answer
};

// A SOAP fault with a UPnP error code, as gateways send them with status 500.
GatewayReply upnp_fault(int code);

// A scripted internet gateway on a TCP port of `address`. By default it answers like a gateway
// with a table of mappings (GetExternalIPAddress, GetSpecificPortMappingEntry, AddPortMapping,
// DeletePortMapping, and GET of "/rootDesc.xml"); a script may answer any request instead.
// The socket is made on the constructing thread, so in that thread's network namespace.
class FakeGateway {
public:
    struct Mapping {
        std::string client;
        std::uint16_t internal_port = 0;
        std::string description;
        std::uint32_t lease = 600;
    };
    using MappingKey = std::pair<std::uint16_t, std::string>;  // external port, "UDP" or "TCP"
    // Called for each request as it arrives; nothing lets the default behaviour answer.
    using Script = std::function<std::optional<GatewayReply>(const GatewayRequest&)>;

    explicit FakeGateway(std::string address = "127.0.0.1");
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;
    ~FakeGateway();

    std::uint16_t port() const;
    std::string url(std::string_view path) const;
    upnp::Control control(std::string_view service_type = upnp::kWanIpConnection1) const;

    void set_script(Script script);
    void set_external_ip(std::string address);
    void set_description(std::string description);

    void put_mapping(std::uint16_t external_port, std::string protocol, Mapping mapping);
    std::optional<Mapping> mapping(std::uint16_t external_port, std::string_view protocol) const;
    std::map<MappingKey, Mapping> mappings() const;
    void clear_mappings();

    std::vector<GatewayRequest> requests() const;
    std::size_t count(std::string_view action) const;

    // Closes the listener and every connection: from then on the gateway refuses connections.
    void stop();

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace lumaris::service::testing_support
