/*
 * Runs request targets through parse_target and checks either the error kind or the endpoint and
 * decoded query. One table covers path matching, percent decoding and limits, with the pair count,
 * key length and value length each tried at the limit and one past it. The later tests build query
 * maps by hand to show that validate_query_map refuses content and sizes that insert lets pass,
 * then take a parsed request apart and remove one value.
 */
#include "gamestream_protocol/nvhttp_target.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace lumaris::service {
namespace {

using ProtocolKind = PortableGameStreamProtocolError::Kind;

// pairs(3) gives k0=v&k1=v&k2=v. The numbered keys stay distinct, so a repeated key cannot be what
// causes a refusal.
std::string pairs(int count, const std::string& prefix = "k") {
    std::string query;
    for (int i = 0; i < count; ++i) query += (i ? "&" : "") + prefix + std::to_string(i) + "=v";
    return query;
}

// Copies into a sorted map so that the comparison does not depend on the order in which the query
// iterates.
std::map<std::string, std::string> as_map(const NvHttpQuery& query) {
    std::map<std::string, std::string> entries;
    for (const auto& [key, value] : query) entries.emplace(key, value);
    return entries;
}

// Once error is set, endpoint and query are not looked at, which is why error rows end there.
struct TargetCase {
    const char* name;
    std::string target;
    std::optional<ProtocolKind> error;  // none: parsed
    NvHttpEndpoint endpoint = NvHttpEndpoint::ServerInfo;
    // When left empty the comparison is skipped, so such a row checks just acceptance and
    // endpoint.
    std::map<std::string, std::string> query = {};
};

void PrintTo(const TargetCase& target_case, std::ostream* out) {
    *out << target_case.name;
}

// Several rows fix which check comes first. The pair path is refused before its 21 query pieces
// are held against the limit of 16. An empty seventeenth piece gives TooLarge, though an empty
// piece within the limit is Malformed. The last row has a raw query of 8193 bytes, "a=" plus 8191
// letters, and reports TooLarge even though a value that long is Malformed by itself. Keys are
// compared after decoding, so %61 repeats a.
const TargetCase kTargetCases[] = {
    {"serverinfo_without_query", "/serverinfo", {}, NvHttpEndpoint::ServerInfo},
    {"each_endpoint_by_its_path", "/launch", {}, NvHttpEndpoint::Launch},
    {"cancel", "/cancel?", {}, NvHttpEndpoint::Cancel},
    {"punch", "/punch?punchvideo=1.2.3.4%3A5", {}, NvHttpEndpoint::Punch, {{"punchvideo", "1.2.3.4:5"}}},
    {"pairing_is_refused_whatever_the_query", "/pair?uniqueid=a&" + pairs(20), ProtocolKind::LegacyPairingDisabled},
    {"paths_match_case_sensitively", "/Serverinfo", ProtocolKind::UnsupportedEndpoint},
    {"a_trailing_slash_is_another_path", "/serverinfo/", ProtocolKind::UnsupportedEndpoint},
    {"empty_target", "", ProtocolKind::Malformed},
    {"fragment_anywhere", "/serverinfo?a=b#c", ProtocolKind::Malformed},
    {"percent_escapes_decode_in_either_case",
     "/serverinfo?a=%41%6a%6A",
     {},
     NvHttpEndpoint::ServerInfo,
     {{"a", "Ajj"}}},
    {"plus_stays_plus", "/serverinfo?a=1+2", {}, NvHttpEndpoint::ServerInfo, {{"a", "1+2"}}},
    {"escaped_key", "/serverinfo?host%2Did=x", {}, NvHttpEndpoint::ServerInfo, {{"host-id", "x"}}},
    {"empty_value", "/serverinfo?a=", {}, NvHttpEndpoint::ServerInfo, {{"a", ""}}},
    {"value_with_equals", "/serverinfo?a=b=c", {}, NvHttpEndpoint::ServerInfo, {{"a", "b=c"}}},
    {"utf8_value", "/serverinfo?name=%C3%A9", {}, NvHttpEndpoint::ServerInfo, {{"name", "\xc3\xa9"}}},
    {"sixteen_pairs", "/serverinfo?" + pairs(16), {}, NvHttpEndpoint::ServerInfo},
    {"seventeen_pairs", "/serverinfo?" + pairs(17), ProtocolKind::TooLarge},
    {"seventeenth_piece_is_counted_before_it_is_read", "/serverinfo?" + pairs(16) + "&", ProtocolKind::TooLarge},
    {"repeated_key", "/serverinfo?a=1&a=2", ProtocolKind::Malformed},
    {"repeated_key_once_decoded", "/serverinfo?a=1&%61=2", ProtocolKind::Malformed},
    {"trailing_ampersand", "/serverinfo?a=1&", ProtocolKind::Malformed},
    {"piece_without_equals", "/serverinfo?a", ProtocolKind::Malformed},
    {"empty_piece_between", "/serverinfo?a=1&&b=2", ProtocolKind::Malformed},
    {"percent_at_the_end", "/serverinfo?a=%4", ProtocolKind::Malformed},
    {"percent_with_non_hex", "/serverinfo?a=%G1", ProtocolKind::Malformed},
    {"percent_in_key", "/serverinfo?%zz=1", ProtocolKind::Malformed},
    {"decoded_value_not_utf8", "/serverinfo?a=%FF", ProtocolKind::Malformed},
    {"decoded_tab_in_value", "/serverinfo?a=x%09y", ProtocolKind::Malformed},
    {"decoded_c1_control_in_value", "/serverinfo?a=%C2%85", ProtocolKind::Malformed},
    {"delete_in_value", "/serverinfo?a=%7F", ProtocolKind::Malformed},
    {"key_with_full_stop", "/serverinfo?host.id=x", ProtocolKind::Malformed},
    {"empty_key", "/serverinfo?=x", ProtocolKind::Malformed},
    {"key_of_64",
     "/serverinfo?" + std::string(64, 'k') + "=v",
     {},
     NvHttpEndpoint::ServerInfo,
     {{std::string(64, 'k'), "v"}}},
    {"key_of_65", "/serverinfo?" + std::string(65, 'k') + "=v", ProtocolKind::Malformed},
    {"value_of_2048",
     "/serverinfo?a=" + std::string(2048, 'v'),
     {},
     NvHttpEndpoint::ServerInfo,
     {{"a", std::string(2048, 'v')}}},
    {"value_of_2049", "/serverinfo?a=" + std::string(2049, 'v'), ProtocolKind::Malformed},
    {"raw_query_over_8192", "/serverinfo?a=" + std::string(8191, 'v'), ProtocolKind::TooLarge},
};

class TargetCases : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetCases, ParseAsSpecified) {
    const auto& c = GetParam();
    const auto parsed = parse_target(c.target);
    if (c.error) {
        // ASSERT leaves the test at once, so error() below is read only when the result holds one.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().message();
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->endpoint, c.endpoint);
    if (!c.query.empty()) {
        EXPECT_EQ(as_map(parsed->query), c.query);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetCases, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryMap, ValidationAppliesToMapsBuiltElsewhere) {
    NvHttpQuery query;
    ASSERT_TRUE(query.insert("uniqueid", std::string("viewer")));
    EXPECT_TRUE(validate_query_map(query));
    // A refused insert keeps the first value, as the lookup below confirms.
    EXPECT_FALSE(query.insert("uniqueid", std::string("again")));
    EXPECT_EQ(query.find("uniqueid"), "viewer");

    NvHttpQuery with_tab;
    // insert accepts the tab; it is validation that rejects the control character.
    ASSERT_TRUE(with_tab.insert("a", std::string("x\ty")));
    EXPECT_EQ(validate_query_map(with_tab).error().kind(), ProtocolKind::Malformed);

    // Decoding only shrinks a query, so this bound matters for relayed maps.
    NvHttpQuery too_long;
    // Each value stays under the 2048 limit, but five times 2000 makes 10000, so the total is what
    // fails.
    for (const char* key : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(too_long.insert(key, std::string(2000, 'v')));
    EXPECT_EQ(validate_query_map(too_long).error().kind(), ProtocolKind::TooLarge);

    NvHttpQuery too_many;
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(too_many.insert("k" + std::to_string(i), std::string("v")));
    EXPECT_EQ(validate_query_map(too_many).error().kind(), ProtocolKind::TooLarge);
}

TEST(QueryMap, TakingAValueLeavesTheRest) {
    auto request = parse_target("/launch?launch_token=abc&uniqueid=v");
    ASSERT_TRUE(request);
    auto [endpoint, query] = std::move(*request).into_parts();
    EXPECT_EQ(endpoint, NvHttpEndpoint::Launch);
    // The launch token must not linger in the moved-from request, so its query is expected to be
    // empty.
    EXPECT_TRUE(request->query.empty());
    // take removes the entry as it hands the value over, leaving uniqueid as the one remaining
    // pair.
    const auto token = query.take("launch_token");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->view(), "abc");
    EXPECT_FALSE(query.find("launch_token"));
    EXPECT_EQ(query.size(), 1u);
}

}  // namespace
}  // namespace lumaris::service
