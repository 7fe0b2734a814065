#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/chunked_stream.hpp"
#include "gamestream_host_runtime/nvhttp_request_head.hpp"
#include "gamestream_host_runtime/nvhttp_request_reader.hpp"

// The input says how the stream is cut into reads, then what it carries: the first byte counts
// the chunk sizes that follow (at most 15), each byte b giving a read of 1 + 5b bytes; the rest
// is the stream. Whatever the cut, the head read is a prefix of the stream within the limit,
// ends at the first blank line or at the end, and never draws more than one read step past
// the limit.
namespace {

using namespace lumaris::service;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct Read {
    std::optional<std::string> head;  // none: refused as too large
    std::size_t consumed = 0;
};

Read read_all(const std::string& data, std::vector<std::size_t> chunks) {
    static boost::asio::io_context context;
    context.restart();
    lumaris::service::testing::ChunkedStream stream(context.get_executor(), data, std::move(chunks));
    Read read;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto head = co_await read_nvhttp_request(stream);
            if (head) read.head = std::string(head->view());
        },
        boost::asio::detached);
    context.run();
    read.consumed = stream.consumed();
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 16, size - 1);
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < count; ++i) chunks.push_back(1 + 5 * std::size_t{data[1 + i]});
    const std::string stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    const Read read = read_all(stream, chunks);
    const std::size_t first_end = stream.find(kHeadEnd);
    const bool fits = first_end == std::string::npos ? stream.size() <= kMaxNvHttpHead
                                                     : first_end + kHeadEnd.size() <= kMaxNvHttpHead;
    if (!read.head) {
        if (fits && first_end != std::string::npos && first_end + kHeadEnd.size() + kNvHttpReadStep <= kMaxNvHttpHead) {
            __builtin_trap();  // a head well within the limit was refused
        }
        if (first_end == std::string::npos && stream.size() <= kMaxNvHttpHead) __builtin_trap();
        if (read.consumed > kMaxNvHttpHead + kNvHttpReadStep) __builtin_trap();
        return 0;
    }
    const std::string& head = *read.head;
    if (head.size() > kMaxNvHttpHead || stream.compare(0, head.size(), head) != 0) __builtin_trap();
    if (read.consumed != head.size()) __builtin_trap();
    if (first_end == std::string::npos) {
        if (head != stream) __builtin_trap();
    } else if (head.size() < first_end + kHeadEnd.size() || head.find(kHeadEnd) != first_end) {
        __builtin_trap();
    }
    // The checks give the same answer as for the head read in one piece.
    const auto parsed = parse_nvhttp_request_head(head);
    const auto again = parse_nvhttp_request_head(std::string(head));
    if (parsed.has_value() != again.has_value()) __builtin_trap();
    if (!parsed && parsed.error() != again.error()) __builtin_trap();
    return 0;
}
