#pragma once

#include <QCoroTask>

#include <functional>
#include <string>

#include "engine/binary_messenger.hpp"
#include "engine/method_codec.hpp"
#include "engine/method_reply.hpp"

namespace lumaris::engine {

// A named channel of method calls on one side of the messenger. Calls may be made from any
// thread; handlers run and results arrive on the main thread, always after the call returned.
// The channel is a cheap handle: its handler lives in the messenger, not in this object.
class MethodChannel {
public:
    using ResultCallback = std::function<void(MethodResult result)>;
    using MethodCallHandler = std::function<void(MethodCall call, MethodReply reply)>;

    MethodChannel(std::string name, BinaryMessenger messenger,
                  const MethodCodec& codec = StandardMethodCodec::instance());

    const std::string& name() const { return name_; }

    // Without `onResult` the call is sent with no reply expected.
    void invokeMethod(std::string method, Value arguments = {}, ResultCallback onResult = {}) const;
    // The same call, awaited; it resumes on the main thread.
    QCoro::Task<MethodResult> invoke(std::string method, Value arguments = {}) const;

    // An empty handler removes the channel's handler, so that calls are answered "not implemented".
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    static QCoro::Task<MethodResult> awaitResult(MethodChannel channel, MethodCall call);

    std::string name_;
    BinaryMessenger messenger_;
    const MethodCodec* codec_;
};

}  // namespace lumaris::engine
