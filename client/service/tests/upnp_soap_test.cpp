/*
 * Checks the text side of the gateway protocol as pure functions: building an envelope, reading an
 * element or a number back, and turning an answer into a verdict. The verdicts rest on the status
 * together with the pieces found in the XML, such as an error code, a client or a lease. No
 * gateway is involved; two small builders supply the answer bodies.
 */
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include <array>

#include "upnp/upnp_soap.hpp"

namespace lumaris::service::upnp {
namespace {

const auto kLan = boost::asio::ip::make_address_v4("192.168.1.23");
constexpr std::string_view kOurSoapAddress = "Lumaris Remote GS 00112233445566778899aabbccddeeff";

TEST(UpnpSoap, EnvelopeIsOneLineWithTheArgumentsInOrder) {
    // An empty argument still yields its opening and closing tags, as NewRemoteHost shows.
    const std::array arguments{SoapArgument{"NewRemoteHost", ""}, SoapArgument{"NewExternalPort", "55998"},
                               SoapArgument{"NewProtocol", "UDP"}};
    EXPECT_EQ(soap_envelope(kWanIpConnection1, "DeletePortMapping", arguments),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>55998</NewExternalPort><NewProtocol>UDP</NewProtocol>"
              "</u:DeletePortMapping></s:Body></s:Envelope>");
    EXPECT_EQ(soap_envelope(kWanPppConnection1, "GetExternalIPAddress", {}),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"
              "</u:GetExternalIPAddress></s:Body></s:Envelope>");
}

TEST(UpnpSoap, InnerTextReadsTheFirstUnprefixedElement) {
    struct Case {
        std::string_view xml;
        std::optional<std::string> text;
    };
    // Surrounding white space is trimmed and attributes are allowed, but a prefixed name is
    // another element. An empty element gives an empty string, while a missing closing tag gives
    // nothing, so callers can tell the two apart. Entities stay undecoded.
    const Case cases[] = {
        {"<r><NewExternalIPAddress>\r\n  203.0.113.5 \n</NewExternalIPAddress></r>", "203.0.113.5"},
        {"<NewExternalIPAddress a=\"1\">1.2.3.4</NewExternalIPAddress>", "1.2.3.4"},
        {"<u:NewExternalIPAddress>1.2.3.4</u:NewExternalIPAddress>", std::nullopt},
        {"<NewExternalIPAddress>1.2.3.4", std::nullopt},
        {"<NewExternalIPAddress", std::nullopt},
        {"<NewExternalIPAddress></NewExternalIPAddress>", ""},
        {"<NewExternalIPAddress>a&amp;b</NewExternalIPAddress><NewExternalIPAddress>2</NewExternalIPAddress>",
         "a&amp;b"},
    };
    for (const auto& [xml, text] : cases) EXPECT_EQ(inner_text(xml, "NewExternalIPAddress"), text) << xml;
}

TEST(UpnpSoap, NumbersTakeOneOptionalPlusAndStayInRange) {
    EXPECT_EQ(parse_u16("+47998"), 47998);
    // A leading zero is plain decimal, not octal.
    EXPECT_EQ(parse_u16("047998"), 47998);
    EXPECT_EQ(parse_u16("65535"), 65535);
    // 65536 is one past the 16-bit range. White space is not skipped here; the trimming is done by
    // inner_text().
    for (const auto* text : {"-47998", "47998x", "65536", "", "+", "++1", " 1", "1 "}) {
        EXPECT_FALSE(parse_u16(text)) << text;
    }
    EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32("4294967296"));
}

// An absent `lease` leaves the element out altogether, which is a different input from the text 0.
std::string entry(std::string_view client, std::string_view port, std::string_view description,
                  std::optional<std::string_view> lease) {
    std::string body = "<u:GetSpecificPortMappingEntryResponse><NewInternalPort>" + std::string(port) +
                       "</NewInternalPort><NewInternalClient>" + std::string(client) +
                       "</NewInternalClient><NewPortMappingDescription>" + std::string(description) +
                       "</NewPortMappingDescription>";
    if (lease) body += "<NewLeaseDuration>" + std::string(*lease) + "</NewLeaseDuration>";
    return body + "</u:GetSpecificPortMappingEntryResponse>";
}

std::string fault(std::string_view code) {
    return "<s:Fault><detail><UPnPError><errorCode>" + std::string(code) +
           "</errorCode></UPnPError></detail></s:Fault>";
}

TEST(UpnpSoap, SlotClassesOfGetSpecificPortMappingEntry) {
    struct Case {
        std::string_view name;
        std::optional<SoapAnswer> answer;
        MappingSlot slot;
    };
    // An answer passes through up to three questions. Without a 2xx status, code 714 means free
    // and anything else unverifiable. With one, client, port and description must all match, or
    // the slot is foreign; a 204 with no fields ends there too. Last, a lease above 0 is finite,
    // while 0, a missing lease or one that is no number counts as permanent.
    const Case cases[] = {
        {"no answer", std::nullopt, MappingSlot::Unverifiable},
        {"714 fault", SoapAnswer{500, fault("714")}, MappingSlot::Free},
        {"714 with spaces", SoapAnswer{500, fault(" 714\n")}, MappingSlot::Free},
        {"other fault", SoapAnswer{500, fault("501")}, MappingSlot::Unverifiable},
        {"no error code", SoapAnswer{404, "not found"}, MappingSlot::Unverifiable},
        {"ours", SoapAnswer{200, entry("192.168.1.23", "47998", kOurSoapAddress, "600")}, MappingSlot::OursFinite},
        {"ours, plus port", SoapAnswer{200, entry("192.168.1.23", "+47998", kOurSoapAddress, "1")},
         MappingSlot::OursFinite},
        {"ours, permanent", SoapAnswer{200, entry("192.168.1.23", "47998", kOurSoapAddress, "0")},
         MappingSlot::OursPermanent},
        {"ours, no lease", SoapAnswer{200, entry("192.168.1.23", "47998", kOurSoapAddress, std::nullopt)},
         MappingSlot::OursPermanent},
        {"ours, lease text", SoapAnswer{200, entry("192.168.1.23", "47998", kOurSoapAddress, "forever")},
         MappingSlot::OursPermanent},
        {"other client", SoapAnswer{200, entry("192.168.1.24", "47998", kOurSoapAddress, "600")}, MappingSlot::Foreign},
        {"other port", SoapAnswer{200, entry("192.168.1.23", "47999", kOurSoapAddress, "600")}, MappingSlot::Foreign},
        {"minus port", SoapAnswer{200, entry("192.168.1.23", "-47998", kOurSoapAddress, "600")}, MappingSlot::Foreign},
        {"port suffix", SoapAnswer{200, entry("192.168.1.23", "47998x", kOurSoapAddress, "600")}, MappingSlot::Foreign},
        {"other token", SoapAnswer{200, entry("192.168.1.23", "47998", "Lumaris Remote GS 00", "600")},
         MappingSlot::Foreign},
        {"2xx without fields", SoapAnswer{204, ""}, MappingSlot::Foreign},
    };
    // The expected port is 47998, so +47998 matches, while -47998 and 47998x are no valid numbers
    // and make the slot foreign.
    for (const auto& [name, answer, slot] : cases) {
        EXPECT_EQ(classify_mapping_slot(
                      answer, {.internal_client = kLan, .internal_port = 47998, .description = kOurSoapAddress}),
                  slot)
            << name;
    }
}

TEST(UpnpSoap, OutcomesOfAddPortMapping) {
    struct Case {
        std::optional<SoapAnswer> answer;
        AddMappingResult result;
    };
    // The status is weighed before the body: a 299 counts as added even with a 718 inside. Faults
    // 718 and 725 have results of their own because the allocation treats them differently: after
    // 718 it tries the next set, after 725 it stops. 714, which marks a free slot in a lookup, is
    // a plain failure here.
    const Case cases[] = {
        {SoapAnswer{200, ""}, AddMappingResult::Added},
        {SoapAnswer{299, fault("718")}, AddMappingResult::Added},
        {SoapAnswer{500, fault("718")}, AddMappingResult::Conflict},
        {SoapAnswer{500, fault("725")}, AddMappingResult::PermanentLeasesOnly},
        {SoapAnswer{500, fault("714")}, AddMappingResult::Failed},
        {SoapAnswer{500, "busy"}, AddMappingResult::Failed},
        {std::nullopt, AddMappingResult::Failed},
    };
    for (const auto& [answer, result] : cases) EXPECT_EQ(classify_add_mapping(answer), result);
}

}  // namespace
}  // namespace lumaris::service::upnp
