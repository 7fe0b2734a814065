/*
 * Gives each decoding error a fixed English text; the views point to string literals and never
 * expire.
 */
#include "engine/codec_error.hpp"

namespace lumaris::engine {

std::string_view message(CodecError error) {
    switch (error) {
        case CodecError::truncated:
            return "message ends inside a value";
        case CodecError::unknownType:
            return "unknown value type";
        case CodecError::trailingBytes:
            return "bytes left after the value";
        case CodecError::nestingTooDeep:
            return "values nested too deeply";
        case CodecError::invalidMethodCall:
            return "method call without a method name";
        case CodecError::invalidEnvelope:
            return "reply is neither a success nor an error envelope";
    }
    // Reached only by a value outside the enumerators. Having no default case lets compilers warn
    // about an enumerator left out above.
    return "unknown codec error";
}

}  // namespace lumaris::engine
