#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/crypto.h>

#include <array>
#include <expected>
#include <span>
#include <string_view>

#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "secret_string.hpp"

namespace lumaris::service {

// The reading failure of a head that grew past its bound.
enum class NvHttpReadError { ExceededBoundedSize = 1 };

const boost::system::error_category& nvhttp_read_category();
inline boost::system::error_code make_error_code(NvHttpReadError error) {
    return {static_cast<int>(error), nvhttp_read_category()};
}

// The bytes of one request head as they arrive, up to the blank line that ends it, and never
// more than 16384 of them. Wiped when it goes away: a head can carry a launch token.
class NvHttpHeadBuffer {
public:
    NvHttpHeadBuffer() { text_.reserve(kMaxNvHttpHead); }

    // True once the buffer holds CR LF CR LF; ExceededBoundedSize when the bytes do not fit.
    std::expected<bool, boost::system::error_code> append(std::string_view bytes);
    std::string_view view() const { return text_.view(); }

private:
    SecretString text_;
};

// Reads one request head from the stream, in steps of at most 1024 bytes. An orderly end of
// the stream ends the head with what arrived; any other read failure fails it.
template <typename Stream>
boost::asio::awaitable<std::expected<NvHttpHeadBuffer, boost::system::error_code>> read_nvhttp_request(Stream& stream) {
    NvHttpHeadBuffer head;
    std::array<char, kNvHttpReadStep> area{};
    struct Wipe {
        std::array<char, kNvHttpReadStep>& area;
        ~Wipe() { OPENSSL_cleanse(area.data(), area.size()); }
    } wipe{area};
    while (true) {
        const auto [error, read] = co_await stream.async_read_some(boost::asio::buffer(area),
                                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error == boost::asio::error::eof || (!error && read == 0)) co_return head;
        if (error) co_return std::unexpected(error);
        const auto appended = head.append(std::string_view(area.data(), read));
        if (!appended) co_return std::unexpected(appended.error());
        if (*appended) co_return head;
    }
}

}  // namespace lumaris::service

template <>
struct boost::system::is_error_code_enum<lumaris::service::NvHttpReadError> : std::true_type {};
