/*
 * Exercises the bridge that loads the native library at run time and binds its functions by name.
 * The tests cover the full binding, the crypto-only binding used by receive workers, and the case
 * where the library is absent or is a different one. Results are checked against independent
 * sources: packets are sealed here with OpenSSL before the bridge opens them, and the health
 * status is also read straight from the library. An empty optional stands for no answer
 * throughout, which keeps it apart from false and from an empty result.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dlfcn.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "host/native_bridge.hpp"
#include "lumaris_native_capture_health.h"

namespace lumaris::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The library captures and injects on its synthetic display, never on a real session.
[[maybe_unused]] const bool kNativeBridgeSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

QString libraryPath() {
    return QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH);
}

// AES-128-GCM sealing as the host's packetiser does it: ciphertext, then the 16-byte tag.
Bytes seal(const Bytes& key, const Bytes& nonce, const Bytes& associated, const Bytes& plaintext) {
    // The smart pointer frees the context when the function returns.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free);
    // Sixteen bytes beyond the plaintext leave room for the tag; 3000 bytes of payload give 3016.
    Bytes sealed(plaintext.size() + 16);
    int length = 0;
    // No nonce length is set, because GCM in OpenSSL defaults to 12 bytes, the length the tests
    // use.
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    // A null output marks this as associated data: it goes into the tag but is not encrypted. It
    // has to come before the plaintext.
    EVP_EncryptUpdate(context.get(), nullptr, &length, associated.data(), static_cast<int>(associated.size()));
    EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
    // GCM adds no padding, so this writes no further bytes, but it completes the tag and must run
    // before the tag is fetched.
    EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plaintext.size());
    return sealed;
}

TEST(NativeBridge, OpensTheLibraryAndInitialisesItOnce) {
    NativeBridge bridge(libraryPath());
    EXPECT_FALSE(bridge.isInitialized());
    ASSERT_TRUE(bridge.initialize().has_value());
    EXPECT_TRUE(bridge.isInitialized());
    // Initialising again is allowed and reports success, so callers need not check first.
    EXPECT_TRUE(bridge.initialize().has_value());
}

TEST(NativeBridge, EveryFunctionOfTheLibraryIsBoundByName) {
    NativeBridge bridge(libraryPath());
    ASSERT_TRUE(bridge.initialize().has_value());
    // These names are looked up as strings, so a renamed export would not break the build; it
    // would show here.
    for (const char* name : {
             "lumaris_inject_mouse_move",
             "lumaris_inject_mouse_move_scaled",
             "lumaris_set_capture_display",
             "lumaris_inject_mouse_button",
             "lumaris_inject_key",
             "lumaris_inject_mouse_scroll",
             "lumaris_inject_mouse_scroll_2d",
             "lumaris_inject_text",
             "lumaris_input_permission_status",
             "lumaris_request_input_permission",
             "lumaris_screen_capture_permission_status",
             "lumaris_request_screen_capture_permission",
             "lumaris_force_dwm_flush",
             "lumaris_is_dwm_enabled",
             "lumaris_force_cursor_refresh",
             "lumaris_keep_display_active",
             "lumaris_clear_display_active",
             "lumaris_set_remote_display_active",
             "lumaris_keep_host_reachable",
             "lumaris_clear_host_reachable",
             "lumaris_display_is_asleep",
             "lumaris_macos_capture_health_status",
             "lumaris_start_frame_forcing",
             "lumaris_stop_frame_forcing",
             "lumaris_is_frame_forcing_active",
             "lumaris_force_frame_update",
             "lumaris_service_is_running",
             "lumaris_service_connect",
             "lumaris_service_disconnect",
             "lumaris_service_start_capture",
             "lumaris_service_stop_capture",
             "lumaris_service_get_frame",
             "lumaris_service_is_connected",
             "lumaris_service_is_capturing",
             "lumaris_free_buffer",
             "lumaris_gamestream_audio_initialize",
             "lumaris_gamestream_audio_submit",
             "lumaris_gamestream_audio_destroy",
             "lumaris_gamestream_audio_dropped_packets",
             "lumaris_gcm128_decrypt",
             "lumaris_fec_reconstruct",
         }) {
        // An expectation, not an assertion, so that one run lists every name that is not bound.
        EXPECT_TRUE(bridge.isBound(name)) << name;
    }
}

TEST(NativeBridge, OperationsAnswerWhatTheLibraryReports) {
    NativeBridge bridge(libraryPath());
    ASSERT_TRUE(bridge.initialize().has_value());
    // The stand-in platform grants both permissions and keeps its display awake.
    EXPECT_EQ(bridge.hasScreenCapturePermission(), true);
    EXPECT_EQ(bridge.hasInputPermission(), true);
    EXPECT_EQ(bridge.requestScreenCapturePermission(), true);
    EXPECT_EQ(bridge.requestInputPermission(), true);
    EXPECT_EQ(bridge.isDisplayAsleep(), false);
    EXPECT_TRUE(bridge.keepDisplayActive());
    EXPECT_TRUE(bridge.clearDisplayActive());
    EXPECT_TRUE(bridge.keepHostReachable());
    EXPECT_TRUE(bridge.clearHostReachable());
    EXPECT_TRUE(bridge.injectText(QStringLiteral("a")));
    EXPECT_TRUE(bridge.injectText(QString())) << "nothing to inject";
    // 32768 characters of U+00E9 take two bytes each in UTF-8, which makes 65536. The limit
    // therefore counts encoded bytes, not characters.
    EXPECT_TRUE(bridge.injectText(QString(65536 / 2, QChar(0x00e9)))) << "exactly 65536 bytes";
    // 65537 characters of one byte each are one byte over the limit.
    EXPECT_FALSE(bridge.injectText(QString(65537, u'a')));
    // The breaker is the process's: other tests in this process may have opened it.
    LumarisMacOSCaptureHealthStatus reported{.struct_size = sizeof(LumarisMacOSCaptureHealthStatus)};
    // RTLD_NOLOAD gives a handle only to a library already in the process, so this reads the state
    // of the very instance the bridge opened. The bridge must have been initialised before.
    void* library = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    const auto readStatus = reinterpret_cast<std::int32_t (*)(LumarisMacOSCaptureHealthStatus*)>(
        dlsym(library, "lumaris_macos_capture_health_status"));
    ASSERT_NE(readStatus, nullptr);
    ASSERT_EQ(readStatus(&reported), 0);
    // Read after the direct call, and the order matters: the remaining time may run down between
    // the two, so the bridge's value can be lower but not higher.
    const auto health = bridge.macCaptureHealthStatus();
    // Gives back only the reference taken by dlopen above; the bridge keeps its own.
    dlclose(library);
    EXPECT_EQ(health.state, reported.state);
    EXPECT_EQ(health.reason, reported.reason);
    EXPECT_EQ(health.generation, reported.generation);
    EXPECT_LE(health.remaining.count(), reported.remaining_ms);
    EXPECT_EQ(health.transitionInFlight, reported.transition_in_flight != 0);
    EXPECT_EQ(health.orphanedTransition, reported.orphaned_transition != 0);
}

TEST(NativeBridge, WithoutTheLibraryEveryOperationAnswersItsDefaultAndStartUpCanGoOn) {
    // A new empty directory guarantees that the path below names no file, whatever is installed on
    // the machine.
    const QTemporaryDir empty;
    NativeBridge bridge(empty.filePath(QStringLiteral("liblumaris_native.so")));
    const auto absent = bridge.initialize();
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, NativeBridgeError::Kind::LibraryUnavailable);
    EXPECT_TRUE(absent.error().message().startsWith(QStringLiteral("Failed to load dynamic library: ")));
    EXPECT_TRUE(absent.error().message().contains(empty.path())) << absent.error().message().toStdString();
    EXPECT_FALSE(bridge.isInitialized());

    // Queries answer with an empty optional, so a caller can tell an unknown state from a denied
    // permission. The actions further down answer plain false.
    EXPECT_EQ(bridge.hasScreenCapturePermission(), std::nullopt);
    EXPECT_EQ(bridge.hasInputPermission(), std::nullopt);
    EXPECT_EQ(bridge.requestInputPermission(), std::nullopt);
    EXPECT_EQ(bridge.isDisplayAsleep(), std::nullopt);
    EXPECT_FALSE(bridge.keepDisplayActive());
    EXPECT_FALSE(bridge.clearDisplayActive());
    EXPECT_FALSE(bridge.keepHostReachable());
    EXPECT_FALSE(bridge.injectText(QStringLiteral("a")));
    // Empty text succeeds even with no library, since there is nothing that would have to be
    // injected.
    EXPECT_TRUE(bridge.injectText(QString()));
    EXPECT_EQ(bridge.macCaptureHealthStatus(), MacOSCaptureHealthStatus{});
    // These calls return nothing to compare; the test only needs them to come back without a
    // crash.
    bridge.injectKey(0x1e, 0x1e, true);
    bridge.injectMouseScroll2D(0, 120);
    bridge.initializeCryptoOnly();
    // All the lengths are acceptable here: 16 bytes of key, 12 of nonce and a ciphertext as long
    // as a tag. The refusal thus comes from the absent library and not from a length check.
    EXPECT_EQ(bridge.gcm128Decrypt(Bytes(16), Bytes(12), {}, Bytes(16)), std::nullopt);

    // A library that is there but is not this one.
    NativeBridge foreign(QStringLiteral("libm.so.6"));
    // The maths library loads without trouble, so the failure moves on to the first symbol looked
    // up, and the error kind changes with it.
    const auto wrong = foreign.initialize();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, NativeBridgeError::Kind::SymbolMissing);
    EXPECT_TRUE(wrong.error().message().startsWith(QStringLiteral("Failed to look up symbol: lumaris_init: ")));
}

// A worker needs decryption and shard repair only. The bridge binds those two functions, does not
// count as initialised, and goes on answering the rest as if no library were there.
TEST(NativeBridge, TheReceiveWorkersBindingOpensPacketsWithoutInitialisingTheLibrary) {
    NativeBridge worker(libraryPath());
    worker.initializeCryptoOnly();
    EXPECT_FALSE(worker.isInitialized());
    EXPECT_TRUE(worker.isBound("lumaris_gcm128_decrypt"));
    EXPECT_TRUE(worker.isBound("lumaris_fec_reconstruct"));
    EXPECT_FALSE(worker.isBound("lumaris_inject_text"));
    EXPECT_EQ(worker.hasInputPermission(), std::nullopt) << "everything else stays off";

    const Bytes key(16, 0x42);
    const Bytes nonce(12, 0x07);
    const Bytes header{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    const Bytes payload(3000, 0x5a);
    // Sealed by OpenSSL and opened by the library, so an error shared by both directions of one
    // implementation could not hide.
    EXPECT_EQ(worker.gcm128Decrypt(key, nonce, header, seal(key, nonce, header, payload)), payload);
    // The header is one byte shorter than the one sealed. The ciphertext is untouched, but the tag
    // no longer matches, so nothing is returned.
    EXPECT_EQ(
        worker.gcm128Decrypt(key, nonce, Bytes(header.begin(), header.end() - 1), seal(key, nonce, header, payload)),
        std::nullopt)
        << "other associated data";

    // Empty associated data on a fresh instance: the library still gets a buffer, and a tag
    // alone opens to nothing.
    NativeBridge fresh(libraryPath());
    fresh.initializeCryptoOnly();
    // The sealed input is just the 16-byte tag. The result must be an empty buffer, not an empty
    // optional, because the latter would mean that authentication failed.
    EXPECT_EQ(fresh.gcm128Decrypt(key, nonce, {}, seal(key, nonce, {}, {})), Bytes{});
    EXPECT_EQ(fresh.gcm128Decrypt(key, nonce, {}, seal(key, nonce, {}, payload)), payload);
    Bytes tampered = seal(key, nonce, {}, payload);
    // One flipped bit in the last byte of the tag is enough to have the whole packet refused.
    tampered.back() ^= 1;
    EXPECT_EQ(fresh.gcm128Decrypt(key, nonce, {}, tampered), std::nullopt);

    // Each case breaks exactly one length and keeps the others valid, so a refusal points at the
    // check it names.
    const struct {
        const char* name;
        Bytes key;
        Bytes nonce;
        Bytes ciphertext;
    } refused[] = {
        {"a nonce of 11 bytes", key, Bytes(11), Bytes(32)},
        {"a key of 15 bytes", Bytes(15), nonce, Bytes(32)},
        {"a ciphertext shorter than its tag", key, nonce, Bytes(15)},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fresh.gcm128Decrypt(c.key, c.nonce, {}, c.ciphertext), std::nullopt) << c.name;
    }
}

TEST(NativeBridge, ReconstructionRepairsMissingDataShardsAndChecksTheBlockFirst) {
    NativeBridge worker(libraryPath());
    worker.initializeCryptoOnly();
    const Bytes data{1, 2, 3, 4};
    // With a single data shard every parity shard is a copy of it.
    const std::array<NativeShard, 2> repairable{std::nullopt, data};
    // The arguments are data shards, parity shards, bytes per shard and then the shards, data
    // first, with an empty optional for a missing one. Here the lost data shard is rebuilt from
    // the parity shard.
    EXPECT_EQ(worker.fecReconstruct(1, 1, 4, repairable), std::vector<Bytes>{data});

    // Both data shards are present, so the contents of the two parity shards do not affect the
    // result.
    const std::array<NativeShard, 4> complete{Bytes{1, 1}, Bytes{2, 2}, Bytes{9, 9}, Bytes{8, 8}};
    EXPECT_EQ(worker.fecReconstruct(2, 2, 2, complete), (std::vector<Bytes>{{1, 1}, {2, 2}}))
        << "only the data shards come back";

    const std::array<NativeShard, 3> threeShards{Bytes{1, 1}, Bytes{2, 2}, Bytes{3, 3}};
    const std::array<NativeShard, 4> oneShort{Bytes{1, 1}, Bytes{2}, Bytes{3, 3}, Bytes{4, 4}};
    const std::array<NativeShard, 4> tooFew{Bytes{1, 1}, std::nullopt, std::nullopt, std::nullopt};
    // Two data and two parity shards call for four entries, and this block has three.
    EXPECT_EQ(worker.fecReconstruct(2, 2, 2, threeShards), std::nullopt);
    // The second shard holds one byte where the block size says two.
    EXPECT_EQ(worker.fecReconstruct(2, 2, 2, oneShort), std::nullopt);
    // Only one shard is left, while two data shards need at least two survivors of any kind.
    EXPECT_EQ(worker.fecReconstruct(2, 2, 2, tooFew), std::nullopt);
    // A block without data shards is refused, as is a shard size of zero on the next line.
    EXPECT_EQ(worker.fecReconstruct(0, 2, 2, threeShards), std::nullopt);
    EXPECT_EQ(worker.fecReconstruct(2, 2, 0, complete), std::nullopt);
}

// Only the end of the path is compared, because what comes before it depends on where the test
// executable was built.
TEST(NativeBridge, TheBundledLibraryLiesTwoLevelsAboveTheExecutable) {
    const QString path = bundledNativeLibraryPath();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/Frameworks/liblumaris_native.so"))) << path.toStdString();
    EXPECT_FALSE(path.contains(QStringLiteral(".."))) << "the path is clean";
}

}  // namespace
}  // namespace lumaris::app
