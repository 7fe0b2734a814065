/*
 * Loads liblumaris_native at run time and puts typed C++ calls in front of its C functions.
 * `initialize` opens the library, runs its init function and fills the table behind `functions_`,
 * while `initializeCryptoOnly` fills only a part of it. The calling methods take their entry from
 * that table, check it for null and turn status codes into bool or optional. With an entry unbound
 * they fall back or answer a default, so they may be called before either of the two has run.
 */
#include "host/native_bridge.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

#include "host/native_functions.hpp"

namespace lumaris::app {
namespace {

// Counts UTF-8 bytes and not characters: 30000 characters of three bytes each make 90000 and are
// refused.
constexpr qsizetype kMaxInjectedTextBytes = 65536;

// 1 is granted; any other non-negative status is not; a negative one is no answer.
std::optional<bool> permission(std::int32_t (*query)()) {
    if (query == nullptr) return std::nullopt;
    const std::int32_t status = query();
    if (status < 0) return std::nullopt;
    return status == 1;
}

bool succeeded(std::int32_t (*call)()) {
    return call != nullptr && call() == 0;
}

// The remote-display assertion, else the older display assertion; success only when the
// library reports it.
bool setDisplayActive(const NativeFunctions& functions, bool active) {
    // Once the newer function is bound its result stands; a failure there does not fall back to
    // the older pair.
    if (functions.setRemoteDisplayActive != nullptr) return functions.setRemoteDisplayActive(active ? 1 : 0) == 0;
    return succeeded(active ? functions.keepDisplayActive : functions.clearDisplayActive);
}

}  // namespace

QString NativeBridgeError::message() const {
    switch (kind) {
        case Kind::LibraryUnavailable:
            return QStringLiteral("Failed to load dynamic library: ") + detail;
        case Kind::SymbolMissing:
            return QStringLiteral("Failed to look up symbol: ") + detail;
        case Kind::InitializationFailed:
            return QStringLiteral("Failed to initialize native library: ") + detail;
    }
    return detail;
}

QString bundledNativeLibraryPath() {
    // The path is shortened as text, without resolving symbolic links: an executable in
    // `/X.app/Contents/MacOS` gives `/X.app/Contents/Frameworks/liblumaris_native.so`.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../Frameworks/liblumaris_native.so"));
}

NativeBridge::NativeBridge(QString libraryPath)
    : libraryPath_(std::move(libraryPath)), functions_(std::make_unique<NativeFunctions>()) {}

// Defined here, where `NativeFunctions` is a complete type, as its unique_ptr needs. The library
// handle is left open.
NativeBridge::~NativeBridge() = default;

bool NativeBridge::open() {
    // After a failure the handle stays null and the next call tries again. RTLD_NOW resolves the
    // functions the library itself needs at once, so a missing one shows here and not in the
    // middle of a later call.
    if (library_ == nullptr) library_ = dlopen(QFile::encodeName(libraryPath_).constData(), RTLD_NOW | RTLD_LOCAL);
    return library_ != nullptr;
}

std::expected<void, NativeBridgeError> NativeBridge::initialize() {
    if (initialized_) return {};
    if (!open())
        return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::LibraryUnavailable, nativeLoaderError()});
    // Drops an older loader error, so that a message read after the lookup belongs to the lookup.
    dlerror();
    const auto init = reinterpret_cast<decltype(&lumaris_init)>(dlsym(library_, "lumaris_init"));
    if (init == nullptr) {
        return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::SymbolMissing,
                                                 QStringLiteral("lumaris_init: ") + nativeLoaderError()});
    }
    if (const std::int32_t code = init(); code != 0) {
        return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::InitializationFailed, QString::number(code)});
    }
    // Bound into a local first: if that fails, the table and any decryption function already in it
    // stay as they were.
    auto functions = bindNativeFunctions(library_);
    if (!functions) return std::unexpected(std::move(functions.error()));
    *functions_ = std::move(*functions);
    initialized_ = true;
    return {};
}

void NativeBridge::initializeCryptoOnly() {
    // The binding below replaces the whole table, so running it after `initialize` would unbind
    // everything else.
    if (initialized_ || functions_->gcm128Decrypt != nullptr) return;
    // A library that cannot be opened leaves both unbound; callers then decrypt on their own.
    if (open()) *functions_ = bindCryptoFunctions(library_);
}

bool NativeBridge::isBound(std::string_view name) const {
    return functions_->bound.contains(name);
}

std::optional<bool> NativeBridge::hasScreenCapturePermission() const {
    return permission(functions_->screenCapturePermissionStatus);
}

std::optional<bool> NativeBridge::hasInputPermission() const {
    return permission(functions_->inputPermissionStatus);
}

std::optional<bool> NativeBridge::requestScreenCapturePermission() {
    return permission(functions_->requestScreenCapturePermission);
}

std::optional<bool> NativeBridge::requestInputPermission() {
    return permission(functions_->requestInputPermission);
}

bool NativeBridge::keepDisplayActive() {
    return setDisplayActive(*functions_, true);
}

bool NativeBridge::clearDisplayActive() {
    return setDisplayActive(*functions_, false);
}

bool NativeBridge::keepHostReachable() {
    return succeeded(functions_->keepHostReachable);
}

bool NativeBridge::clearHostReachable() {
    return succeeded(functions_->clearHostReachable);
}

std::optional<bool> NativeBridge::isDisplayAsleep() const {
    if (functions_->displayIsAsleep == nullptr) return std::nullopt;
    // Stricter than `permission`: a status of 2 means unknown here but not granted there.
    switch (functions_->displayIsAsleep()) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return std::nullopt;
    }
}

void NativeBridge::setCaptureDisplay(std::uint32_t displayId) {
    if (functions_->setCaptureDisplay != nullptr) functions_->setCaptureDisplay(displayId);
}

void NativeBridge::injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) {
    if (functions_->injectMouseMove != nullptr) functions_->injectMouseMove(x, y, absolute ? 1 : 0);
}

void NativeBridge::injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t sourceWidth,
                                         std::int32_t sourceHeight) {
    if (functions_->injectMouseMoveScaled != nullptr)
        functions_->injectMouseMoveScaled(x, y, sourceWidth, sourceHeight);
}

void NativeBridge::injectMouseButton(std::int32_t button, bool pressed) {
    // A negative number wraps in the cast, so -1 is passed on as 4294967295.
    if (functions_->injectMouseButton != nullptr)
        functions_->injectMouseButton(static_cast<std::uint32_t>(button), pressed ? 1 : 0);
}

void NativeBridge::injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) {
    if (functions_->injectKey != nullptr) {
        functions_->injectKey(static_cast<std::uint32_t>(keyCode), static_cast<std::uint32_t>(scanCode),
                              pressed ? 1 : 0);
    }
}

void NativeBridge::injectMouseScroll(std::int32_t delta) {
    if (functions_->injectMouseScroll != nullptr) functions_->injectMouseScroll(delta);
}

void NativeBridge::injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) {
    // Without the two-axis function the horizontal part is lost: (5, -3) scrolls by -3, and (5, 0)
    // sends nothing.
    if (functions_->injectMouseScroll2D != nullptr) {
        functions_->injectMouseScroll2D(deltaX, deltaY);
    } else if (deltaY != 0) {
        injectMouseScroll(deltaY);
    }
}

bool NativeBridge::injectText(const QString& text) {
    // Comes before the check for a bound function, so empty text succeeds even without the
    // library.
    if (text.isEmpty()) return true;
    if (functions_->injectText == nullptr) return false;
    const QByteArray bytes = text.toUtf8();
    // The limit also keeps the cast to 32 bits below free of loss.
    if (bytes.size() > kMaxInjectedTextBytes) return false;
    return functions_->injectText(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                  static_cast<std::uint32_t>(bytes.size())) == 0;
}

MacOSCaptureHealthStatus NativeBridge::macCaptureHealthStatus() const {
    if (functions_->captureHealthStatus == nullptr) return {};
    LumarisMacOSCaptureHealthStatus record{};
    // Set before the call to tell the callee the size of the record; a smaller value afterwards
    // means that not all fields can be relied on, so the default is returned.
    record.struct_size = sizeof(record);
    if (functions_->captureHealthStatus(&record) != 0 || record.struct_size < sizeof(record)) return {};
    return {
        .state = record.state,
        .reason = record.reason,
        .remaining = std::chrono::milliseconds(record.remaining_ms),
        .generation = record.generation,
        .transitionInFlight = record.transition_in_flight != 0,
        .orphanedTransition = record.orphaned_transition != 0,
    };
}

}  // namespace lumaris::app
