/*
 * Checks control packet authentication from key derivation to sequence acceptance, against tags
 * built separately with OpenSSL. A datagram is a 5-byte header, a payload and a 16-byte tag.
 * Verifying finds the session whose key matches and reports whether the sequence is fresh, but
 * only committing the returned packet records it. The replay tests therefore run verify and commit
 * in pairs, and a repeat inside the window gives a packet that isn't fresh, while one behind the
 * window gives an error.
 */
#include "gamestream_control_auth/control_auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumaris::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using AuthErrorKind = GameStreamControlAuthError::Kind;

// Takes two digits at a time; an odd last digit is dropped without notice, so expected values need
// an even length.
Bytes authHex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Fills the secret with 32 consecutive byte values from first, so different starts give different
// secrets and the same start gives the same one again.
SecretBytes<32> secret_from(std::uint8_t first) {
    SecretBytes<32> secret;
    for (std::size_t i = 0; i < 32; ++i) secret.mutable_span()[i] = static_cast<std::uint8_t>(first + i);
    return secret;
}

// The MAC key and tag as the viewer computes them, straight from OpenSSL.
Bytes reference_key(const SecretBytes<32>& secret) {
    // The label goes in front of the secret and both are hashed in one SHA-256 pass; swapping them
    // would give another key.
    Bytes input(kControlMacKeyLabel.begin(), kControlMacKeyLabel.end());
    input.insert(input.end(), secret.span().begin(), secret.span().end());
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The MAC covers the header as well as the payload, so type and sequence are authenticated too.
Bytes reference_datagram(const SecretBytes<32>& secret, const Bytes& plaintext) {
    const Bytes key = reference_key(secret);
    Bytes mac(32);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), plaintext.data(), plaintext.size(), mac.data(),
         &length);
    Bytes datagram = plaintext;
    // Only the first 16 of the 32 HMAC bytes travel with the packet.
    datagram.insert(datagram.end(), mac.begin(), mac.begin() + 16);
    return datagram;
}

Bytes plaintext_of(std::uint8_t type, std::uint32_t sequence, const Bytes& payload = {}) {
    Bytes plaintext(5 + payload.size());
    plaintext[0] = type;
    // The sequence is little-endian after the type byte: sequence 1 is written 01 00 00 00.
    for (int i = 0; i < 4; ++i) plaintext[1 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    std::ranges::copy(payload, plaintext.begin() + 5);
    return plaintext;
}

// The reference helpers read the same label constant as the code under test, so a changed label
// would still match them. Only these fixed bytes catch it. The 21-byte datagram is type 0,
// sequence 1, no payload, then the tag.
TEST(ControlAuth, KnownAnswerPinsTheLabelAndTheTruncatedTag) {
    const auto secret = secret_from(0);
    const auto key = derive_control_mac_key(secret);
    EXPECT_EQ(Bytes(key.span().begin(), key.span().end()),
              authHex("b20b44b025e881c395d044d674506cf57fabafce1fba1a1b18c4a8ea6cae6d66"));
    const auto datagram = protect_with_key(plaintext_of(0, 1), key);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, authHex("0001000000eed917ba2161d2087f62cb90d8cf4df0"));
}

TEST(ControlAuth, TagsMatchOpenSslHmacForEveryPlaintextSize) {
    const auto secret = secret_from(0x40);
    const auto key = derive_control_mac_key(secret);
    ControlMac reused(key);
    // SHA-256 works in 64-byte blocks and its padding stops fitting at 56 bytes, so the sizes
    // straddle both edges. The last, 8176, is the longest plaintext allowed: with 16 tag bytes it
    // makes 8192.
    for (const std::size_t size : {5u, 6u, 55u, 56u, 63u, 64u, 65u, 1000u, 8176u}) {
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + size);
        const auto expected = reference_datagram(secret, plaintext);
        EXPECT_EQ(*protect_with_key(plaintext, key), expected) << size;
        // A context restarted for each tag gives the same answer as a fresh one.
        const auto tag = reused.tag(plaintext);
        // The length of tag decides how many bytes are compared, so it has to be the same 16 that
        // end the datagram.
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), expected.end() - 16)) << size;
    }
    const auto refused = protect_with_key(Bytes(8177), key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "control response plaintext is 8177 bytes; maximum is 8176");
}

TEST(ControlAuth, RegistrationRefusesZeroDuplicatesAndSharedKeys) {
    GameStreamControlAuth auth;
    ASSERT_TRUE(auth.register_key(5, secret_from(1)));
    const struct {
        GameStreamSessionId id;
        std::uint8_t secret;
        AuthErrorKind kind;
        const char* text;
    } cases[] = {
        {0, 9, AuthErrorKind::ZeroSessionId, "control session id zero is reserved and cannot be registered"},
        {5, 9, AuthErrorKind::SessionAlreadyRegistered, "control session 5 is already registered"},
        {6, 1, AuthErrorKind::DuplicateMacKey, "control session 6 derives the same MAC key as active session 5"},
    };
    for (const auto& c : cases) {
        const auto result = auth.register_key(c.id, secret_from(c.secret));
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.text);
    }
    // Removal frees the key as well as the id, so session 6 can now register the secret it was
    // just refused.
    auth.remove_key(5);
    EXPECT_EQ(auth.find(5), nullptr);
    EXPECT_TRUE(auth.register_key(6, secret_from(1)));
}

// Registers two sessions with different secrets, so a packet has to be matched to the right one.
// The helpers work on session 11 only, and each test starts with neither session having committed
// a sequence.
class ControlAuthVerify : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(auth.register_key(11, secret_a));
        ASSERT_TRUE(auth.register_key(22, secret_b));
    }

    std::expected<VerifiedControlPacket, GameStreamControlAuthError> verify(std::uint32_t sequence) {
        return auth.verify(reference_datagram(secret_a, plaintext_of(4, sequence)));
    }

    // Verifies and commits; answers whether the sequence was fresh.
    bool accept(std::uint32_t sequence) {
        auto verified = verify(sequence);
        EXPECT_TRUE(verified) << sequence << ": " << (verified ? "" : verified.error().message());
        // EXPECT_TRUE lets the test run on after a failure, so this return keeps an error from
        // being dereferenced as a packet.
        if (!verified) return false;
        // Freshness is read before the commit, which consumes the packet.
        const bool fresh = verified->fresh();
        std::move(*verified).commit();
        return fresh;
    }

    // For sequences behind the window, where verify itself fails. An in-window repeat still
    // verifies and belongs with accept returning false.
    void expect_refused(std::uint32_t sequence) {
        const auto verified = verify(sequence);
        ASSERT_FALSE(verified) << sequence;
        EXPECT_EQ(verified.error().message(),
                  "control sequence " + std::to_string(sequence) + " was already accepted for session 11");
    }

    const SecretBytes<32> secret_a = secret_from(0x10);
    const SecretBytes<32> secret_b = secret_from(0x90);
    GameStreamControlAuth auth;
};

TEST_F(ControlAuthVerify, LengthBoundsAreCheckedBeforeAnyKey) {
    const struct {
        std::size_t size;
        const char* text;
    } cases[] = {
        {0, "control packet is shorter than its authenticated header"},
        {20, "control packet is shorter than its authenticated header"},
        {8193, "control packet is 8193 bytes; maximum is 8192"},
        {9000, "control packet is 9000 bytes; maximum is 8192"},
    };
    for (const auto& c : cases) {
        // All-zero packets would fail authentication anyway, so getting the length text shows that
        // the length was judged first. The shortest valid packet is 21 bytes, 5 of header and 16
        // of tag, which makes 20 one too few.
        const auto verified = auth.verify(Bytes(c.size, 0));
        ASSERT_FALSE(verified) << c.size;
        EXPECT_EQ(verified.error().message(), c.text);
    }
    // The payload of 8171 bytes brings the datagram to exactly 8192; the next packet has no
    // payload and is the 21-byte minimum.
    Bytes longest = plaintext_of(1, 3, Bytes(8192 - 21, 0x41));
    EXPECT_TRUE(auth.verify(reference_datagram(secret_a, longest)));
    EXPECT_TRUE(auth.verify(reference_datagram(secret_b, plaintext_of(0, 0))));
}

TEST_F(ControlAuthVerify, FindsTheOneSessionWhoseKeySignedIt) {
    // Verify is given no session id, so the matching key alone decides whose packet it is.
    const auto a = auth.verify(reference_datagram(secret_a, plaintext_of(0, 7)));
    const auto b = auth.verify(reference_datagram(secret_b, plaintext_of(2, 9, {})));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->session_id(), 11u);
    EXPECT_EQ(b->session_id(), 22u);
    EXPECT_EQ(b->sequence(), 9u);
    EXPECT_EQ(Bytes(b->plaintext().begin(), b->plaintext().end()), plaintext_of(2, 9));
    EXPECT_TRUE(a->first() && a->fresh());
}

TEST_F(ControlAuthVerify, AnyChangedBitFailsAuthentication) {
    const Bytes good = reference_datagram(secret_a, plaintext_of(1, 5, {4, 0x41, 0, 0, 0}));
    // Flips one bit in each of the 26 bytes in turn, covering the type, sequence, payload and tag.
    for (std::size_t byte = 0; byte < good.size(); ++byte) {
        Bytes bad = good;
        bad[byte] ^= 0x01;
        const auto verified = auth.verify(bad);
        ASSERT_FALSE(verified) << byte;
        EXPECT_EQ(verified.error().message(), "control packet did not authenticate as an active session");
    }
    // With no keys left, even the unaltered packet gets NoSession instead of the authentication
    // failure.
    auth.remove_key(11);
    auth.remove_key(22);
    EXPECT_EQ(auth.verify(good).error().kind(), AuthErrorKind::NoSession);
}

TEST_F(ControlAuthVerify, LateSequencesInsideTheWindowAreFreshOnce) {
    // 12 moves the highest sequence past 11, which then arrives late but unseen and so is fresh
    // once. After 74 the oldest place is 74 - 63 = 11, and 13 is still fresh because skipped
    // sequences stay open until the window passes them.
    EXPECT_TRUE(accept(10));
    EXPECT_TRUE(accept(12));
    EXPECT_TRUE(accept(11));
    EXPECT_FALSE(accept(11));
    EXPECT_FALSE(accept(12));
    EXPECT_TRUE(accept(74));  // 10 + 64: the window now starts at 11
    expect_refused(10);
    EXPECT_FALSE(accept(11));  // still remembered, 63 behind
    EXPECT_TRUE(accept(13));
}

TEST_F(ControlAuthVerify, AJumpOfSixtyFourOrMoreForgetsTheWindow) {
    EXPECT_TRUE(accept(100));
    // The jump of 200 leaves nothing of the old window. From 300 it reaches back to 237, so 236 is
    // one step too old and 100 is refused by distance, not by memory.
    EXPECT_TRUE(accept(300));
    EXPECT_TRUE(accept(237));  // 63 behind, never seen
    expect_refused(236);
    expect_refused(100);
}

TEST_F(ControlAuthVerify, SequencesWrapAround) {
    // 0 counts as two ahead of 4294967294, which makes 4294967295 a late arrival one behind and
    // 4294967294 a remembered repeat.
    EXPECT_TRUE(accept(4294967294u));
    EXPECT_TRUE(accept(0));
    EXPECT_TRUE(accept(4294967295u));
    EXPECT_FALSE(accept(4294967294u));
    EXPECT_TRUE(accept(1));
}

TEST_F(ControlAuthVerify, HalfTheSequenceSpaceBehindIsRefused) {
    EXPECT_TRUE(accept(0));
    // A distance of exactly 2^31 is the same in both directions, and it counts as behind.
    expect_refused(2147483648u);
    EXPECT_TRUE(accept(2147483648u - 1));  // the largest step that still counts as newer
    expect_refused(4294967295u);           // 2^31 behind the new highest
}

TEST_F(ControlAuthVerify, OnlyACommitAcceptsASequence) {
    auto first = verify(40);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fresh() && first->first());
    // The first packet was never committed, so a second look at 40 is still fresh and still the
    // session's first.
    auto again = verify(40);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->fresh() && again->first());
    const auto committed = std::move(*again).commit();
    EXPECT_EQ(committed.session_id, 11u);
    EXPECT_EQ(committed.sequence, 40u);
    EXPECT_TRUE(committed.fresh && committed.first);
    // The committed plaintext keeps the 5-byte header and leaves out the tag.
    EXPECT_EQ(committed.plaintext, plaintext_of(4, 40));
    // After the commit 40 still verifies but isn't fresh, and 41 is no longer the first.
    EXPECT_FALSE(verify(40)->fresh());
    EXPECT_FALSE(verify(41)->first());
}

// The packet belongs to the registration that verified it, not to whoever holds id 11 later. If
// its commit reached the new one, 500 would become the highest sequence and 3, being 497 behind,
// would be refused.
TEST_F(ControlAuthVerify, ACommitAfterRemovalLeavesANewRegistrationAlone) {
    auto stale = verify(500);
    ASSERT_TRUE(stale);
    auth.remove_key(11);
    ASSERT_TRUE(auth.register_key(11, secret_a));
    std::move(*stale).commit();
    EXPECT_TRUE(verify(3)->first());
}

}  // namespace
}  // namespace lumaris::service
