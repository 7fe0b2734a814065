#include "host/native_bridge.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

#include <cstdint>

namespace lumaris::app {
namespace {

QString loaderError() {
    const char* text = dlerror();
    return text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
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
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../Frameworks/liblumaris_native.so"));
}

std::expected<void, NativeBridgeError> NativeBridge::initialize() {
    if (initialized_) return {};
    if (library_ == nullptr) {
        library_ = dlopen(QFile::encodeName(libraryPath_).constData(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::LibraryUnavailable, loaderError()});
        }
    }
    using Init = std::int32_t (*)();
    const auto init = reinterpret_cast<Init>(dlsym(library_, "lumaris_init"));
    if (init == nullptr) {
        return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::SymbolMissing,
                                                 QStringLiteral("lumaris_init: ") + loaderError()});
    }
    if (const std::int32_t code = init(); code != 0) {
        return std::unexpected(NativeBridgeError{NativeBridgeError::Kind::InitializationFailed, QString::number(code)});
    }
    initialized_ = true;
    return {};
}

}  // namespace lumaris::app
