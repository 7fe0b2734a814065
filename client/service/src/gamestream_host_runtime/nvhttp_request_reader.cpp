/*
 * Collects a request head piece by piece under a fixed size bound and reports when its closing
 * blank line has arrived.
 */
#include "gamestream_host_runtime/nvhttp_request_reader.hpp"

namespace lumaris::service {

namespace {

class NvHttpReadCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "nvhttp_read"; }
    std::string message(int) const override { return "NVHTTP request exceeded the bounded size"; }
};

}  // namespace

const boost::system::error_category& nvhttp_read_category() {
    // One shared object, because error categories without an id compare by address.
    static const NvHttpReadCategory category;
    return category;
}

std::expected<bool, boost::system::error_code> NvHttpHeadBuffer::append(std::string_view bytes) {
    // Checked before appending, so a refused piece leaves the buffer unchanged.
    if (text_.size() + bytes.size() > kMaxNvHttpHead) return std::unexpected(NvHttpReadError::ExceededBoundedSize);
    // The end may straddle the previous read.
    const std::size_t search_from =
        text_.size() < kNvHttpHeadEnd.size() ? 0 : text_.size() - (kNvHttpHeadEnd.size() - 1);
    // With 100 bytes held the search starts at 97.
    text_.append(bytes);
    return text_.view().find(kNvHttpHeadEnd, search_from) != std::string_view::npos;
}

}  // namespace lumaris::service
