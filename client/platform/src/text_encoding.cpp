/*
 * Converts between Unicode encodings through iconv, all or nothing. Each public function sizes the
 * output for the worst case, and convert() trims it to the units written or returns no value if
 * any input is invalid or left over.
 */
#include "text_encoding.hpp"

#include <iconv.h>

#include <bit>
#include <memory>

namespace lumaris::platform {
namespace {

static_assert(std::endian::native == std::endian::little, "the conversions name little-endian encodings");

struct IconvCloser {
    void operator()(iconv_t descriptor) const { iconv_close(descriptor); }
};
using Iconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// Converts all of `input` or nothing; `Output` holds code units of the target encoding.
template <typename Output>
std::optional<Output> convert(const char* to, const char* from, const char* input, std::size_t length,
                              std::size_t max_units) {
    Iconv descriptor(iconv_open(to, from));
    if (descriptor.get() == reinterpret_cast<iconv_t>(-1)) {
        // iconv_open reports failure as -1, not null, so the pointer must let go of it or the
        // closer would pass it to iconv_close.
        descriptor.release();
        return std::nullopt;
    }
    Output output(max_units, 0);
    auto* in = const_cast<char*>(input);
    std::size_t in_left = length;
    auto* out = reinterpret_cast<char*>(output.data());
    std::size_t out_left = output.size() * sizeof(typename Output::value_type);
    if (iconv(descriptor.get(), &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
        return std::nullopt;
    }
    // out_left counts unused bytes, so it is divided by the unit size. The two UTF-8 bytes of "é"
    // reserve 2 UTF-16 units; one is written, 2 bytes stay unused, and the result shrinks to 1.
    output.resize(output.size() - out_left / sizeof(typename Output::value_type));
    return output;
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::span<const std::uint8_t> bytes) {
    // Never more UTF-16 units than UTF-8 bytes.
    return convert<std::u16string>("UTF-16LE", "UTF-8", reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                   bytes.size());
}

std::optional<std::u32string> utf16_to_utf32(std::u16string_view units) {
    // Each UTF-32 unit comes from one UTF-16 unit or a surrogate pair, so the input's unit count
    // is enough room. The length is passed in bytes, as iconv expects.
    return convert<std::u32string>("UTF-32LE", "UTF-16LE", reinterpret_cast<const char*>(units.data()),
                                   units.size() * sizeof(char16_t), units.size());
}

}  // namespace lumaris::platform
