#pragma once

#include <QString>

#include <expected>

namespace lumaris::app {

struct NativeBridgeError {
    enum class Kind { LibraryUnavailable, SymbolMissing, InitializationFailed };

    Kind kind;
    // The loader's text, the symbol's name with the loader's text, or the result code.
    QString detail;

    QString message() const;
};

// Where the program's bundle keeps liblumaris_native: two levels above the running executable,
// then Frameworks/.
QString bundledNativeLibraryPath();

// App's binding of liblumaris_native. The library is opened by path and stays loaded for the
// life of the process (its threads and process-wide state outlive any caller). Lives on the UI
// thread.
class NativeBridge {
public:
    explicit NativeBridge(QString libraryPath = bundledNativeLibraryPath()) : libraryPath_(std::move(libraryPath)) {}
    NativeBridge(const NativeBridge&) = delete;
    NativeBridge& operator=(const NativeBridge&) = delete;

    // Opens the library and calls `lumaris_init` first; nothing more once that succeeded.
    std::expected<void, NativeBridgeError> initialize();
    bool isInitialized() const { return initialized_; }

private:
    const QString libraryPath_;
    void* library_ = nullptr;
    bool initialized_ = false;
};

}  // namespace lumaris::app
