/*
 * Checks the AES-GCM cipher against published vectors, altered input, tight buffers and shared
 * use, and ends with short checks of the error texts and the random source. The vector table feeds
 * the first three tests through helpers that turn hex into bytes and join ciphertext and tag into
 * the sealed form the cipher returns. The later cipher tests need no known ciphertext: they seal
 * with a fixed key from the table, then open or damage the result.
 */
#include "gamestream/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gamestream/crypto_error.hpp"
#include "gamestream/random_bytes.hpp"

namespace lumaris::service {
namespace {

// Two digits give one byte, so "cafe" becomes ca fe. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes stoul throw.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
    // The text must hold at least N bytes, since copy_n reads N without a check; keys need 32
    // digits and nonces 24.
    std::array<std::uint8_t, N> bytes{};
    const auto parsed = hex(text);
    std::copy_n(parsed.begin(), N, bytes.begin());
    return bytes;
}

// A wrong key, nonce, tag, ciphertext or associated data, and input shorter than a tag, are all
// expected to give this one error.
const CryptoError kAuthenticationFailed = CryptoError::of(CryptoError::Kind::AuthenticationFailed);

// AES-128 test cases 1 to 4 of the GCM specification (96-bit IV).
struct NistCase {
    // Shown by SCOPED_TRACE when a vector fails; the other fields are hex text, and an empty one
    // means no bytes.
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* associated_data;
    const char* ciphertext;
    const char* tag;
};

constexpr char kKey34[] = "feffe9928665731c6d6a8f9467308308";
constexpr char kNonce34[] = "cafebabefacedbaddecaf888";
// Keep the order: other tests pick entries by index, pairing each with the one two places on for a
// different key, and taking entry 3 for its associated data.
const NistCase kNistCases[] = {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one_block", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
     "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"four_blocks", kKey34, kNonce34,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"partial_block_with_associated_data", kKey34, kNonce34,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

// The sealed form is the ciphertext followed by the 16-byte tag; entry 3 gives 60 + 16 = 76 bytes.
std::vector<std::uint8_t> sealed_of(const NistCase& c) {
    auto sealed = hex(c.ciphertext);
    const auto tag = hex(c.tag);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return sealed;
}

TEST(AesGcm, MatchesTheStandardVectorsBothWays) {
    for (const NistCase& c : kNistCases) {
        SCOPED_TRACE(c.name);
        const AesGcm cipher(fixed<16>(c.key));
        const auto nonce = fixed<12>(c.nonce);
        const auto expected = sealed_of(c);

        const auto sealed = cipher.encrypt(nonce, hex(c.plaintext), hex(c.associated_data));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(*sealed, expected);
        const auto opened = cipher.decrypt(nonce, expected, hex(c.associated_data));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, hex(c.plaintext));

        // Sized to the plaintext exactly, the sealed length less the tag: 76 - 16 = 60 for the
        // last entry and 0 for the first.
        std::vector<std::uint8_t> once(expected.size() - AesGcm::kTagSize);
        EXPECT_EQ(AesGcm::decrypt_once(fixed<16>(c.key), nonce, expected, hex(c.associated_data), once), once.size());
        EXPECT_EQ(once, hex(c.plaintext));
    }
}

// A thread keeps a context per cipher it uses. Ciphers held together (more than a thread keeps
// at hand), ciphers made and dropped in turn, and one-off opens under changing keys each use
// their own key.
TEST(AesGcm, CiphersAndKeysUsedInTurnNeverMixUp) {
    std::vector<AesGcm> held;
    for (std::size_t round = 0; round < 12; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const NistCase& c = kNistCases[round % std::size(kNistCases)];
        held.emplace_back(fixed<16>(c.key));
        {
            // Lives for this block only, so each round also uses a cipher that is destroyed before
            // the held ones run again.
            const AesGcm passing(fixed<16>(c.key));
            EXPECT_EQ(passing.encrypt(fixed<12>(c.nonce), hex(c.plaintext), hex(c.associated_data)), sealed_of(c));
        }
        // All ciphers held so far are used again each round, 1 + 2 + ... + 12 = 78 seals in all,
        // to show that none has taken over another's key.
        for (std::size_t i = 0; i < held.size(); ++i) {
            const NistCase& its = kNistCases[i % std::size(kNistCases)];
            EXPECT_EQ(held[i].encrypt(fixed<12>(its.nonce), hex(its.plaintext), hex(its.associated_data)),
                      sealed_of(its))
                << "cipher " << i;
        }
        // Cases 0 and 1 share one key, 2 and 3 another.
        const NistCase& other = kNistCases[(round + 2) % std::size(kNistCases)];
        std::vector<std::uint8_t> opened(hex(c.plaintext).size());
        EXPECT_EQ(
            AesGcm::decrypt_once(fixed<16>(c.key), fixed<12>(c.nonce), sealed_of(c), hex(c.associated_data), opened),
            opened.size());
        // The same data under the other key must fail; a key left over from the call above would
        // let it open.
        EXPECT_EQ(AesGcm::decrypt_once(fixed<16>(other.key), fixed<12>(c.nonce), sealed_of(c), hex(c.associated_data),
                                       opened),
                  std::unexpected(kAuthenticationFailed));
    }
}

TEST(AesGcm, AnyAlteredBitOfCiphertextTagOrAssociatedDataFails) {
    const NistCase& c = kNistCases[3];
    const AesGcm cipher(fixed<16>(c.key));
    const auto nonce = fixed<12>(c.nonce);
    const auto associated = hex(c.associated_data);
    const auto sealed = *cipher.encrypt(nonce, hex(c.plaintext), associated);

    // Flips one bit at a time over ciphertext and tag: 76 bytes, so 608 separate tries.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto altered = sealed;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(cipher.decrypt(nonce, altered, associated), std::unexpected(kAuthenticationFailed)) << bit;
    }
    // The associated data is not part of the sealed bytes but is covered by the tag; its 20 bytes
    // give 160 tries.
    for (std::size_t bit = 0; bit < associated.size() * 8; ++bit) {
        auto altered = associated;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(cipher.decrypt(nonce, sealed, altered), std::unexpected(kAuthenticationFailed)) << bit;
    }
    auto other_nonce = nonce;
    other_nonce[11] ^= 1;
    EXPECT_EQ(cipher.decrypt(other_nonce, sealed, associated), std::unexpected(kAuthenticationFailed));
    auto other_key = fixed<16>(c.key);
    other_key[0] ^= 1;
    EXPECT_EQ(AesGcm(other_key).decrypt(nonce, sealed, associated), std::unexpected(kAuthenticationFailed));
}

TEST(AesGcm, TagOnlyInputOpensToNothingAndShorterInputFails) {
    const AesGcm cipher(fixed<16>(kKey34));
    const auto nonce = fixed<12>(kNonce34);
    const std::vector<std::uint8_t> header = {1, 2, 3};
    // With no plaintext the result is the tag alone, which still covers the header.
    const auto sealed = *cipher.encrypt(nonce, {}, header);
    ASSERT_EQ(sealed.size(), 16u);

    const auto opened = cipher.decrypt(nonce, sealed, header);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
    // One byte short of a tag, then no bytes at all: both must be reported as failed
    // authentication, not as a length error.
    EXPECT_EQ(cipher.decrypt(nonce, std::span(sealed).first(15), header), std::unexpected(kAuthenticationFailed));
    EXPECT_EQ(cipher.decrypt(nonce, {}, header), std::unexpected(kAuthenticationFailed));
}

TEST(AesGcm, OpensInPlaceAndWipesTheOutputWhenTheTagFails) {
    const AesGcm cipher(fixed<16>(kKey34));
    const auto nonce = fixed<12>(kNonce34);
    const std::vector<std::uint8_t> plaintext(100, 0xab);
    auto buffer = *cipher.encrypt(nonce, plaintext, {});

    // Copied first, because the failing open overwrites its buffer and the intact one is needed
    // below.
    auto tampered = buffer;
    tampered.back() ^= 1;
    EXPECT_EQ(cipher.decrypt_into(nonce, tampered, {}, tampered), std::unexpected(kAuthenticationFailed));
    // The first 100 bytes are the output and must be zeros, so that no unverified plaintext
    // remains; the last 16 held the tag and are not checked.
    EXPECT_TRUE(std::all_of(tampered.begin(), tampered.end() - 16, [](std::uint8_t b) { return b == 0; }));

    ASSERT_EQ(cipher.decrypt_into(nonce, buffer, {}, buffer), 100u);
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin()));
}

TEST(AesGcm, RefusesOutputsThatAreTooSmallAndPlaintextsBeyondTheLimit) {
    const AesGcm cipher(fixed<16>(kKey34));
    const auto nonce = fixed<12>(kNonce34);
    const std::vector<std::uint8_t> plaintext(5, 7);
    std::vector<std::uint8_t> out(21);
    const auto invalid_length = std::unexpected(CryptoError::of(CryptoError::Kind::InvalidDataLength));
    // Sealing 5 bytes needs 5 + 16 = 21, so room for 20 is refused.
    EXPECT_EQ(cipher.encrypt_into(nonce, plaintext, {}, std::span(out).first(20)), invalid_length);
    ASSERT_EQ(cipher.encrypt_into(nonce, plaintext, {}, out), 21u);
    // Opening those 21 bytes yields 5, so room for 4 is refused.
    EXPECT_EQ(cipher.decrypt_into(nonce, out, {}, std::span(out).first(4)), invalid_length);

    // The limit is checked before any byte is read.
    const std::span<const std::uint8_t> oversized(plaintext.data(), AesGcm::kMaxPlaintext + 1);
    EXPECT_EQ(cipher.encrypt(nonce, oversized, {}),
              std::unexpected(CryptoError::of(CryptoError::Kind::EncryptionFailed)));
}

TEST(AesGcm, OneInstanceSealsAndOpensFromSeveralThreads) {
    const AesGcm cipher(fixed<16>(kKey34));
    // Sealing is deterministic for a given key, nonce and input, so a second instance must produce
    // the same bytes.
    const AesGcm reference(fixed<16>(kKey34));
    std::vector<std::thread> threads;
    // One slot per thread, written only by that thread, so no lock is needed; the slots are read
    // after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                AesGcm::Nonce nonce{};
                nonce[0] = static_cast<std::uint8_t>(t);
                nonce[1] = static_cast<std::uint8_t>(i);
                // Lengths run from 0 to 39 bytes, which covers empty, partial, whole and
                // multi-block input.
                const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(i % 40),
                                                          static_cast<std::uint8_t>(i));
                const auto sealed = cipher.encrypt(nonce, plaintext, nonce);
                if (!sealed || sealed != reference.encrypt(nonce, plaintext, nonce) ||
                    cipher.decrypt(nonce, *sealed, nonce) != plaintext) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(CryptoError, Texts) {
    using Kind = CryptoError::Kind;
    const std::pair<CryptoError, std::string> cases[] = {
        {CryptoError::invalid_key_length(16, 15), "Invalid key length: expected 16, got 15"},
        {CryptoError::invalid_nonce_length(12, 0), "Invalid nonce length: expected 12, got 0"},
        {CryptoError::of(Kind::InvalidDataLength), "Invalid data length"},
        {CryptoError::of(Kind::EncryptionFailed), "Encryption failed"},
        {CryptoError::of(Kind::AuthenticationFailed), "Decryption or authentication failed"},
        {CryptoError::of(Kind::KeyDerivationFailed), "Key derivation failed"},
        {CryptoError::random_generation_failed("Function not implemented"),
         "Operating-system random number generation failed: Function not implemented"},
    };
    // The texts are compared whole, so rewording a message means changing it here too.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(RandomBytes, FillsBuffersOfAnyLength) {
    for (const std::size_t size : {0u, 1u, 255u, 256u, 257u, 4096u}) {
        std::vector<std::uint8_t> first(size), second(size);
        ASSERT_TRUE(random_bytes(first).has_value());
        ASSERT_TRUE(random_bytes(second).has_value());
        // Short buffers can be equal by chance, single bytes once in 256 tries, and empty ones are
        // always equal; from 16 bytes on a match is practically impossible.
        if (size >= 16) {
            EXPECT_NE(first, second) << size;
            // Each 256-byte request lands in its own place: no tail is left untouched.
            const auto tail = std::span(first).last(16);
            EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; })) << size;
        }
    }
}

}  // namespace
}  // namespace lumaris::service
