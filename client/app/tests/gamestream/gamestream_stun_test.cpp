/*
 * Tests the byte formats used to find a public address and open a media path: STUN Binding
 * requests and responses, the text form of endpoints, the check for local addresses, and the punch
 * datagram. A helper builds responses from a list of attributes, and the cases damage one detail
 * at a time, so that each rejection has a single cause.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_media_punch.hpp"
#include "gamestream/gamestream_stun.hpp"
#include "gamestream/internet_address_with_port.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {

// GoogleTest finds this through the argument's namespace, so it must stay outside the unnamed
// namespace below; it makes failed comparisons print a readable endpoint.
void PrintTo(const InternetAddressWithPort& endpoint, std::ostream* out) {
    *out << endpoint.wireFormat().toStdString();
}

namespace {

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The length is passed explicitly because the id is raw bytes, not a terminated string.
QByteArray idBytes() {
    return QByteArray(reinterpret_cast<const char*>(kId.data()), 12);
}

// A Binding success for kId with `attributes` (type, value), each padded to 4 bytes; the length
// field says `length` when given.
QByteArray success(const QList<std::pair<quint16, QByteArray>>& attributes, std::optional<int> length = {}) {
    QByteArray body;
    for (const auto& [type, value] : attributes) {
        // Writes the type as four hexadecimal digits, giving two bytes in network order: 0x20
        // becomes "0020" and then 00 20.
        body += QByteArray::fromHex(QByteArray::number(type, 16).rightJustified(4, '0'));
        body += QByteArray::fromHex(QByteArray::number(value.size(), 16).rightJustified(4, '0'));
        // A value of 5 bytes gets 3 bytes of padding, and one of 8 gets none thanks to the outer
        // remainder. The length written before it counts the value without padding.
        body += value + QByteArray((4 - value.size() % 4) % 4, '\0');
    }
    const int declared = length.value_or(static_cast<int>(body.size()));
    return QByteArray::fromHex("0101") + QByteArray::fromHex(QByteArray::number(declared, 16).rightJustified(4, '0')) +
           QByteArray::fromHex("2112a442") + idBytes() + body;
}

// XOR-MAPPED-ADDRESS of 192.0.2.1 port 32853 (0x8055).
const QByteArray kIpv4Value =
    QByteArray::fromHex("0001") + QByteArray::fromHex("a147") + QByteArray::fromHex("e112a643");

// The type, a zero length and the magic cookie take 8 bytes, and the transaction id adds 12.
TEST(GameStreamStunTest, ABindingRequestIsTwentyBytesWithoutAttributes) {
    EXPECT_EQ(buildStunBindingRequest(kId), QByteArray::fromHex("000100002112a442") + idBytes());
    EXPECT_NE(newStunTransactionId(), newStunTransactionId());
}

TEST(GameStreamStunTest, ReadsOnlyTheXorMappedAddressOfItsOwnWellFormedSuccess) {
    // The port is XORed with the top half of the cookie: 5000 is 0x1388, and 0x1388 ^ 0x2112 =
    // 0x329a.
    QByteArray ipv6Value = QByteArray::fromHex("0002") + QByteArray::fromHex("329a");  // port 5000
    const QByteArray address = QByteArray::fromHex("20010db8000000000000000000000001");
    // An IPv6 address is masked with 16 bytes, the 4 of the cookie followed by the 12 of the
    // transaction id, so it can be decoded only with the right id.
    const QByteArray mask = QByteArray::fromHex("2112a442") + idBytes();
    for (int i = 0; i < 16; ++i) ipv6Value.append(static_cast<char>(address[i] ^ mask[i]));

    QByteArray otherId = success({{0x0020, kIpv4Value}});
    // Byte 8 is the first of the transaction id, after type, length and cookie.
    otherId[8] = static_cast<char>(otherId[8] ^ 0xFF);
    QByteArray request = success({{0x0020, kIpv4Value}});
    // Turns the type 0x0101, a success, into 0x0001, a request.
    request[1] = 0x01;
    request[0] = 0x00;
    QByteArray badCookie = success({{0x0020, kIpv4Value}});
    badCookie[4] = 0x22;

    struct Case {
        const char* name;
        QByteArray datagram;
        std::optional<InternetAddressWithPort> expected;
    };
    // In the second case the 5-byte value takes up 8 bytes, so the parser has to skip the padding
    // to find the address. The body of a single IPv4 attribute has 12 bytes, so a declared 16
    // reaches past the end. Port zero is sent as 0x2112, since 0x2112 ^ 0x2112 = 0.
    const std::vector<Case> cases = {
        {"ipv4", success({{0x0020, kIpv4Value}}), InternetAddressWithPort{QStringLiteral("192.0.2.1"), 32853, false}},
        {"after another attribute", success({{0x8022, "abcde"}, {0x0020, kIpv4Value}}),
         InternetAddressWithPort{QStringLiteral("192.0.2.1"), 32853, false}},
        {"ipv6", success({{0x0020, ipv6Value}}),
         InternetAddressWithPort{QStringLiteral("2001:db8:0:0:0:0:0:1"), 5000, true}},
        {"mapped address only", success({{0x0001, kIpv4Value}}), std::nullopt},
        {"length not a multiple of 4", success({{0x0020, kIpv4Value}}, 6), std::nullopt},
        {"length past the end", success({{0x0020, kIpv4Value}}, 16), std::nullopt},
        {"attribute past the end",
         QByteArray::fromHex("0101000c2112a442") + idBytes() + QByteArray::fromHex("0020000c") + kIpv4Value,
         std::nullopt},
        {"port zero", success({{0x0020, QByteArray::fromHex("00012112e112a643")}}), std::nullopt},
        {"ipv4 of 20 bytes", success({{0x0020, kIpv4Value + QByteArray(12, '\0')}}), std::nullopt},
        {"reserved byte set", success({{0x0020, QByteArray::fromHex("0101a147e112a643")}}), std::nullopt},
        {"unknown family", success({{0x0020, QByteArray::fromHex("0003a147e112a643")}}), std::nullopt},
        {"another transaction", otherId, std::nullopt},
        {"not a success", request, std::nullopt},
        {"wrong cookie", badCookie, std::nullopt},
        {"short", success({}).left(19), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseStunBindingResponse(c.datagram, kId), c.expected) << c.name;
}

TEST(GameStreamStunTest, EndpointsPrintInTheirWireFormat) {
    // IPv6 addresses need brackets, or the port could not be told from the last group.
    EXPECT_EQ((InternetAddressWithPort{QStringLiteral("2001:db8:0:0:0:0:0:1"), 5000, true}).wireFormat(),
              QStringLiteral("[2001:db8:0:0:0:0:0:1]:5000"));
    EXPECT_EQ((InternetAddressWithPort{QStringLiteral("198.51.100.4"), 40000, false}).wireFormat(),
              QStringLiteral("198.51.100.4:40000"));
}

TEST(GameStreamStunTest, PrivateAndLocalAddressesNeedNoReturnPath) {
    for (const char* local :
         {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.20", "169.254.3.4", "::1", "fe80::1"}) {
        EXPECT_TRUE(isPrivateOrLocalAddress(QString::fromLatin1(local))) << local;
    }
    // These include close neighbours of the private ranges, such as 172.32.0.1. The unique local
    // address fd00::1 and text that is no address also count as not local.
    for (const char* open :
         {"203.0.113.7", "172.32.0.1", "11.0.0.1", "192.169.0.1", "2001:db8::1", "fd00::1", "host"}) {
        EXPECT_FALSE(isPrivateOrLocalAddress(QString::fromLatin1(open))) << open;
    }
}

// The number follows a zero byte as four little-endian bytes, so 7 becomes 00 07 00 00 00. A
// missing number, 0, or one above 0xFFFFFFFF gives the single zero byte instead.
TEST(GameStreamStunTest, APunchCarriesTheSessionNumberWhenItFits) {
    EXPECT_EQ(gameStreamMediaPunch(std::nullopt), QByteArray(1, '\0'));
    EXPECT_EQ(gameStreamMediaPunch(0), QByteArray(1, '\0'));
    EXPECT_EQ(gameStreamMediaPunch(0x100000000LL), QByteArray(1, '\0'));
    EXPECT_EQ(gameStreamMediaPunch(7), QByteArray::fromHex("0007000000"));
    EXPECT_EQ(gameStreamMediaPunch(0xFFFFFFFFLL), QByteArray::fromHex("00ffffffff"));
}

}  // namespace
}  // namespace lumaris::app
