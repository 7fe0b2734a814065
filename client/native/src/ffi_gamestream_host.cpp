/*
 * Runs one GameStream host command given as JSON text and returns the reply as a C string from
 * malloc. The command is parsed, executed on the process's host and answered in JSON. When nothing
 * throws, the parsed command, the reply and its text are wiped once used. The caller hands the
 * string back to the free function, which cleanses it as well.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "gamestream_host_ffi/host_command_envelope.hpp"
#include "gamestream_host_ffi/native_gamestream_host.hpp"
#include "lumaris_native.h"
#include "secret_string.hpp"

namespace {

using lumaris::native::failure;
using nlohmann::json;

constexpr char kPanicked[] = "macOS GameStream host command panicked";

json run_host_command(const char* command) {
    auto parsed = lumaris::native::read_host_command(command);
    if (!parsed) return failure(parsed.error());
    const auto& host = lumaris::native::process_native_host();
    json reply;
    // A string in the variant stands for a host that cannot be used, and its text becomes the
    // failure reply.
    if (const auto* broken = std::get_if<std::string>(&host)) {
        reply = failure(*broken);
    } else {
        reply = std::get<lumaris::native::NativeGameStreamHost*>(host)->execute(*parsed);
    }
    // Must come after execute, which still reads the arguments; these can carry a launch token.
    lumaris::native::wipe_json_strings(*parsed);
    return reply;
}

char* copy_reply(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

extern "C" char* lumaris_gs_host_command_json(const char* command) {
    std::string text;
    try {
        auto reply = run_host_command(command);
        text = lumaris::native::write_host_reply(reply);
        lumaris::native::wipe_json_strings(reply);
    } catch (...) {
        // An exception of any type ends here as a failure reply, because none may cross the C
        // boundary.
        text = lumaris::native::write_host_reply(failure(kPanicked));
    }
    char* copy = copy_reply(text);
    lumaris::service::SecretString::wipe(text);
    if (copy == nullptr) copy = copy_reply(lumaris::native::kUnwritableReply);
    // Null is not an answer the caller may get.
    if (copy == nullptr) std::abort();
    return copy;
}

extern "C" void lumaris_gs_host_string_free(char* reply) {
    if (reply == nullptr) return;
    // OPENSSL_cleanse is not optimised away as a plain memset before free could be. It has to run
    // while the memory is still owned.
    OPENSSL_cleanse(reply, std::strlen(reply));
    std::free(reply);
}
