#pragma once

#include <string>

#include "engine/binary_messenger.hpp"
#include "engine/method_codec.hpp"

namespace lumaris::engine {

// The answer to one incoming method call, given exactly once, from any thread. A second answer
// is ignored and logged; a reply destroyed without an answer answers "not implemented".
class MethodReply {
public:
    MethodReply(BinaryReply reply, const MethodCodec& codec, std::string channel, std::string method);
    MethodReply(MethodReply&& other) noexcept;
    MethodReply& operator=(MethodReply&&) = delete;
    ~MethodReply();

    void success(const Value& value = {});
    void error(std::string code, std::string message = {}, Value details = {});
    void notImplemented();

    bool answered() const { return answered_; }

private:
    bool claim(const char* answer);

    BinaryReply reply_;
    const MethodCodec* codec_;
    std::string channel_;
    std::string method_;
    bool answered_ = false;
};

}  // namespace lumaris::engine
