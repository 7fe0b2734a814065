#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "secret_string.hpp"

namespace lumaris::service {

enum class NvHttpEndpoint { ServerInfo, Launch, Cancel, Punch };

// The decoded query of an NVHTTP request: unique keys, text values. Values are wiped when the
// query goes away, the launch token among them.
class NvHttpQuery {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    NvHttpQuery() = default;
    NvHttpQuery(NvHttpQuery&&) noexcept = default;
    NvHttpQuery& operator=(NvHttpQuery&& other) noexcept;
    NvHttpQuery(const NvHttpQuery&) = delete;
    NvHttpQuery& operator=(const NvHttpQuery&) = delete;
    ~NvHttpQuery();

    // False, and nothing stored, when the key is there already.
    bool insert(std::string key, std::string&& value);
    std::optional<std::string_view> find(std::string_view key) const;
    // Moves the value out of the query.
    std::optional<SecretString> take(std::string_view key);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Map::const_iterator begin() const { return entries_.begin(); }
    Map::const_iterator end() const { return entries_.end(); }

private:
    void wipe_values() noexcept;

    Map entries_;
};

// A parsed NVHTTP request: what the target named, with its decoded query.
struct PortableNvHttpRequest {
    NvHttpQuery query;
    NvHttpEndpoint endpoint = NvHttpEndpoint::ServerInfo;

    // Leaves the request with an empty query.
    std::pair<NvHttpEndpoint, NvHttpQuery> into_parts() && { return {endpoint, std::move(query)}; }
};

// A request read from a TLS connection, with the peer's address.
struct NvHttpDirectOrigin {
    boost::asio::ip::address peer_ip;
};

// A request relayed over signaling, for the viewer that the service authenticated.
struct NvHttpRelayOrigin {
    std::string viewer_id;
};

using NvHttpRequestOrigin = std::variant<NvHttpDirectOrigin, NvHttpRelayOrigin>;

}  // namespace lumaris::service
