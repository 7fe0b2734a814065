/*
 * Lets GoogleTest print values and replies in readable form when a comparison fails. GoogleTest
 * finds PrintTo by the namespace of its argument, so these overloads must stay in lumaris::engine,
 * and a test file must include them before it compares such values. The reply printer uses the
 * value printer for its contents, which calls itself for lists and maps.
 */
#pragma once

#include <ostream>
#include <type_traits>

#include "engine/method_result.hpp"
#include "engine/value.hpp"

namespace lumaris::engine {

// Readable failure messages for values and replies.
inline void PrintTo(const Value& value, std::ostream* out) {
    std::visit(
        [out]<typename T>(const T& held) {
            // The order of the branches matters: bool is also an arithmetic type and would print
            // as 1 or 0 if it came later. What reaches the last branch must have a size().
            if constexpr (std::is_same_v<T, std::monostate>) {
                *out << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                *out << (held ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::string>) {
                *out << '"' << (held.size() > 40 ? held.substr(0, 40) + "..." : held) << '"';
            } else if constexpr (std::is_same_v<T, ValueList>) {
                *out << '[';
                // The comma operator keeps the separator inside the loop without braces, so a list
                // of 1 and 2 prints as [1, 2, ].
                for (const auto& element : held) PrintTo(element, out), *out << ", ";
                *out << ']';
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                *out << '{';
                for (const auto& [key, entry] : held)
                    PrintTo(key, out), *out << ": ", PrintTo(entry, out), *out << ", ";
                *out << '}';
            } else if constexpr (std::is_arithmetic_v<T>) {
                *out << +held;
            } else {
                *out << "typed list of " << held.size();
            }
        },
        value.data());
}

inline void PrintTo(const MethodResult& result, std::ostream* out) {
    // The value is read only after the other two outcomes are ruled out.
    if (result.isNotImplemented()) {
        *out << "not implemented";
    } else if (const auto* error = result.errorReply()) {
        *out << "error " << error->code << ": " << error->message << " ";
        PrintTo(error->details, out);
    } else {
        *out << "success ";
        PrintTo(result.value(), out);
    }
}

}  // namespace lumaris::engine
