#pragma once

#include <QString>

namespace lumaris::app {

struct NativeBridgeError {
    enum class Kind { LibraryUnavailable, SymbolMissing, InitializationFailed };

    Kind kind;
    // The loader's text, the symbol's name with the loader's text, or the result code.
    QString detail;

    QString message() const;
};

}  // namespace lumaris::app
