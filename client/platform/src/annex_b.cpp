#include "annex_b.hpp"

#include <optional>

namespace lumaris::platform {
namespace {

// Where the start code that begins at or after `from` ends, and where it begins (counting a
// leading zero of a four-byte code).
struct StartCode {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::optional<StartCode> find_start_code(std::span<const std::uint8_t> stream, std::size_t from) {
    for (std::size_t i = from; i + 3 <= stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        const auto begin = i > from && stream[i - 1] == 0 ? i - 1 : i;
        return StartCode{begin, i + 3};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    auto code = find_start_code(stream, 0);
    while (code) {
        const auto next = find_start_code(stream, code->end);
        const auto end = next ? next->begin : stream.size();
        if (end > code->end) units.push_back(stream.subspan(code->end, end - code->end));
        code = next;
    }
    return units;
}

}  // namespace lumaris::platform
