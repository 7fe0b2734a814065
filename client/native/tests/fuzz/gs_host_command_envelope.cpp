// The host command bridge's envelope from arbitrary bytes: reading the command text, reading
// the method and its arguments, and writing the reply, without reaching a host. Every refusal
// must be one of the bridge's texts, and every reply must be written within its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gamestream_host_ffi/host_command_arguments.hpp"
#include "gamestream_host_ffi/host_command_envelope.hpp"

using namespace lumaris::native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bridge reads up to the first NUL, as a C caller's text ends there.
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto command = read_host_command(text.c_str());
    std::string reply;
    if (!command) {
        reply = write_host_reply(failure(command.error()));
    } else {
        const auto call = decode_host_command(*command);
        reply = write_host_reply(call ? failure("decoded") : failure(call.error()));
        // A command that was read is written back within the limits, or replaced as a whole.
        const auto echoed = write_host_reply(*command);
        if (echoed.size() > kMaxHostReplyBytes) __builtin_trap();
        wipe_json_strings(*command);
    }
    if (reply.empty() || reply.size() > kMaxHostReplyBytes || reply.find('\0') != std::string::npos) __builtin_trap();
    return 0;
}
