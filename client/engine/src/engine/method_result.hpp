#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/value.hpp"

namespace lumaris::engine {

struct MethodCall {
    std::string method;
    Value arguments;

    friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// An error reply. An empty message travels as null.
struct MethodError {
    std::string code;
    std::string message;
    Value details;

    friend bool operator==(const MethodError&, const MethodError&) = default;
};

struct NotImplemented {
    friend bool operator==(NotImplemented, NotImplemented) = default;
};

// What the caller of a method receives: a value, an error, or "not implemented" when nothing on
// the other side handles the call.
class MethodResult {
public:
    static MethodResult success(Value value = {}) { return MethodResult(std::move(value)); }
    static MethodResult error(MethodError error) { return MethodResult(std::move(error)); }
    static MethodResult notImplemented() { return MethodResult(NotImplemented{}); }

    bool isSuccess() const { return std::holds_alternative<Value>(outcome_); }
    bool isError() const { return std::holds_alternative<MethodError>(outcome_); }
    bool isNotImplemented() const { return std::holds_alternative<NotImplemented>(outcome_); }

    // The success value; null for an error or not-implemented reply.
    const Value& value() const {
        static const Value null;
        const auto* held = std::get_if<Value>(&outcome_);
        return held != nullptr ? *held : null;
    }
    // The error; nullptr unless this is an error reply.
    const MethodError* errorReply() const { return std::get_if<MethodError>(&outcome_); }

    // Why a call that did not succeed failed: the error's message (its code when the message is
    // empty), or that nothing on `channel` implements `method`.
    std::string failureText(std::string_view method, std::string_view channel) const {
        if (const MethodError* error = errorReply()) return error->message.empty() ? error->code : error->message;
        return "No implementation found for method " + std::string(method) + " on channel " + std::string(channel);
    }

    friend bool operator==(const MethodResult&, const MethodResult&) = default;

private:
    using Outcome = std::variant<Value, MethodError, NotImplemented>;

    explicit MethodResult(Outcome outcome) : outcome_(std::move(outcome)) {}

    Outcome outcome_;
};

}  // namespace lumaris::engine
