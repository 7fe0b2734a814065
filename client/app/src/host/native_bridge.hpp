#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/host_input_injector.hpp"
#include "host/native_bridge_error.hpp"

namespace lumaris::app {

struct NativeFunctions;

// Where the program's bundle keeps liblumaris_native: two levels above the running executable,
// then Frameworks/.
QString bundledNativeLibraryPath();

// The capture-health breaker as the library reports it; the default value is what every read
// that fails gives.
struct MacOSCaptureHealthStatus {
    std::int32_t state = 0;
    std::int32_t reason = 0;
    std::chrono::milliseconds remaining{0};
    std::uint64_t generation = 0;
    bool transitionInFlight = false;
    bool orphanedTransition = false;

    bool operator==(const MacOSCaptureHealthStatus&) const = default;
};

// One Reed-Solomon shard of a block; nothing for a missing one.
using NativeShard = std::optional<std::vector<std::uint8_t>>;

// App's binding of liblumaris_native, one per thread that calls it (the UI loop and each
// GameStream receive worker). The library is opened by path and stays loaded for the life of
// the process (its threads and process-wide state outlive any caller). Every operation answers
// its default without calling anything while its function is unbound: before `initialize`
// succeeded, or when the library lacks it.
class NativeBridge final : public HostInputInjector {
public:
    explicit NativeBridge(QString libraryPath = bundledNativeLibraryPath());
    ~NativeBridge() override;
    NativeBridge(const NativeBridge&) = delete;
    NativeBridge& operator=(const NativeBridge&) = delete;

    // Opens the library, calls `lumaris_init` first, then binds every function; nothing more
    // once that succeeded. A failed attempt may be repeated.
    std::expected<void, NativeBridgeError> initialize();
    bool isInitialized() const { return initialized_; }
    // Binds only decryption and reconstruction, without initialising the library; never fails.
    void initializeCryptoOnly();
    // Whether the library's function of that name was found.
    bool isBound(std::string_view name) const;

    // True when granted, false when not, nothing when the library cannot tell.
    std::optional<bool> hasScreenCapturePermission() const;
    std::optional<bool> hasInputPermission() const;
    std::optional<bool> requestScreenCapturePermission();
    std::optional<bool> requestInputPermission();

    // True only when the library reports success.
    bool keepDisplayActive();
    bool clearDisplayActive();
    bool keepHostReachable();
    bool clearHostReachable();
    std::optional<bool> isDisplayAsleep() const;

    void setCaptureDisplay(std::uint32_t displayId);
    void injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) override;
    void injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t sourceWidth,
                               std::int32_t sourceHeight) override;
    void injectMouseButton(std::int32_t button, bool pressed) override;
    void injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) override;
    void injectMouseScroll(std::int32_t delta);
    // Falls back to vertical scrolling where the library has no two-axis scroll.
    void injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) override;
    // True for the empty text; false for more than 65536 bytes of UTF-8 or a refused injection.
    bool injectText(const QString& text) override;

    MacOSCaptureHealthStatus macCaptureHealthStatus() const;

    // AES-128-GCM opening of a ciphertext that ends in its 16-byte tag.
    std::optional<std::vector<std::uint8_t>> gcm128Decrypt(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> associatedData,
                                                           std::span<const std::uint8_t> ciphertext);
    // Repairs one block of data shards followed by parity shards; answers the data shards.
    std::optional<std::vector<std::vector<std::uint8_t>>> fecReconstruct(std::int32_t dataShards,
                                                                         std::int32_t parityShards,
                                                                         std::int32_t shardSize,
                                                                         std::span<const NativeShard> shards);

private:
    bool open();

    const QString libraryPath_;
    void* library_ = nullptr;
    bool initialized_ = false;
    std::unique_ptr<NativeFunctions> functions_;
    // Kept between calls: decryption and reconstruction run per packet and per block.
    std::vector<std::uint8_t> plaintext_;
    std::vector<std::uint8_t> shardBuffer_;
    std::vector<std::uint8_t> presence_;
};

}  // namespace lumaris::app
