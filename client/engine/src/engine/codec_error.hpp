#pragma once

#include <string_view>

namespace lumaris::engine {

// Why bytes could not be decoded into a value, a method call or a reply envelope.
enum class CodecError {
    truncated,
    unknownType,
    trailingBytes,
    nestingTooDeep,
    invalidMethodCall,
    invalidEnvelope,
};

std::string_view message(CodecError error);

}  // namespace lumaris::engine
