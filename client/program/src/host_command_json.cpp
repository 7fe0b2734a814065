/*
 * Converts between the engine's value maps and JSON text for host commands and their answers.
 * Outgoing maps pass through the mutually recursive mapToJson and toJson and are then written as
 * text; incoming text is checked for size and encoding, parsed, and rebuilt by toValue. Both
 * directions stop at the same nesting limit, and a single value that cannot be converted fails the
 * whole conversion instead of being left out.
 */
#include "host_command_json.hpp"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace lumaris::program {
namespace {

using nlohmann::json;

const std::string kInvalidArguments = "Invalid macOS GameStream host arguments";
const std::string kCouldNotEncode = "Could not encode macOS GameStream host command";
const std::string kMalformedAnswer = "Malformed native macOS GameStream host response";

// As deep as the channel's codec carries values; also keeps the conversions' recursion bounded.
constexpr int kMaxNesting = 64;

std::optional<json> toJson(const engine::Value& value, int depth);

// Does not test the depth itself; toJson does so for each entry, one level further down.
std::optional<json> mapToJson(const engine::ValueMap& map, int depth) {
    json object = json::object();
    for (const auto& [key, entry] : map) {
        // JSON names are strings, so a map with any other kind of key is refused, not converted.
        const std::string* name = key.asString();
        if (name == nullptr) return std::nullopt;
        auto converted = toJson(entry, depth + 1);
        if (!converted) return std::nullopt;
        object[*name] = std::move(*converted);
    }
    return object;
}

std::optional<json> toJson(const engine::Value& value, int depth) {
    // A value at depth 64 still passes and one at 65 fails the whole conversion.
    if (depth > kMaxNesting) return std::nullopt;
    return std::visit(
        [depth](const auto& held) -> std::optional<json> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return json(nullptr);
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                                 std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
                return json(held);
            } else if constexpr (std::is_same_v<T, double>) {
                // The JSON library would write NaN and infinity as null, which would silently
                // change the value, so they are refused.
                if (!std::isfinite(held)) return std::nullopt;
                return json(held);
            } else if constexpr (std::is_same_v<T, engine::ValueList>) {
                json array = json::array();
                for (const auto& element : held) {
                    auto converted = toJson(element, depth + 1);
                    if (!converted) return std::nullopt;
                    array.push_back(std::move(*converted));
                }
                return array;
            } else if constexpr (std::is_same_v<T, engine::ValueMap>) {
                return mapToJson(held, depth);
            } else {
                // Byte data and typed number lists have no JSON form.
                return std::nullopt;
            }
        },
        value.data());
}

// Picks the narrowest integer type that fits: 2147483647 becomes 32-bit and 2147483648 becomes
// 64-bit. The type a reader sees therefore depends on the number.
engine::Value integerValue(std::int64_t number) {
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
        return engine::Value(static_cast<std::int32_t>(number));
    return engine::Value(number);
}

std::optional<engine::Value> toValue(const json& node, int depth) {
    if (depth > kMaxNesting) return std::nullopt;
    switch (node.type()) {
        case json::value_t::boolean:
            return engine::Value(node.get<bool>());
        case json::value_t::number_integer:
            return integerValue(node.get<std::int64_t>());
        // The parser gives non-negative integers this type, so ordinary small numbers come this
        // way and still end up as 32-bit or 64-bit signed values.
        case json::value_t::number_unsigned: {
            const auto number = node.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return integerValue(static_cast<std::int64_t>(number));
            // From 2^63 upward no signed type fits, and the double may round: 9223372036854775809
            // becomes 9223372036854775808.
            return engine::Value(static_cast<double>(number));
        }
        case json::value_t::number_float:
            return engine::Value(node.get<double>());
        case json::value_t::string:
            return engine::Value(node.get<std::string>());
        case json::value_t::array: {
            engine::ValueList list;
            for (const auto& element : node) {
                auto converted = toValue(element, depth + 1);
                if (!converted) return std::nullopt;
                list.push_back(std::move(*converted));
            }
            return engine::Value(std::move(list));
        }
        case json::value_t::object: {
            engine::ValueMap map;
            // Keys come out sorted, not in the order of the text, because this JSON type keeps its
            // objects in a sorted map.
            for (const auto& [key, element] : node.items()) {
                auto converted = toValue(element, depth + 1);
                if (!converted) return std::nullopt;
                map.set(engine::Value(key), std::move(*converted));
            }
            return engine::Value(std::move(map));
        }
        // JSON null ends here and becomes a default-constructed value.
        default:
            return engine::Value();
    }
}

bool isUtf8(std::string_view text) {
    // Stateless, so that a sequence cut off at the end counts as an error too. The decoding is
    // lazy: only converting its result sets the error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

}  // namespace

engine::ValueMap hostFailure(std::string error) {
    return {{"success", false}, {"error", std::move(error)}};
}

std::expected<std::string, std::string> encodeHostCommand(std::string_view method, const engine::ValueMap& arguments) {
    // Starts at 1 because the arguments lie one level inside the request object.
    auto convertedArguments = mapToJson(arguments, 1);
    if (!convertedArguments) return std::unexpected(kInvalidArguments);
    const json request{{"method", std::string(method)}, {"arguments", std::move(*convertedArguments)}};
    std::string text;
    try {
        text = request.dump();
    } catch (const json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    // The limit covers the whole request, with the method name and the wrapping, not just the
    // arguments.
    if (text.size() > kMaxHostCommandBytes) return std::unexpected(kCouldNotEncode);
    return text;
}

// Unlike encodeHostCommand, this sets no size limit and gives no reason for a failure.
std::optional<std::string> encodeJsonObject(const engine::ValueMap& map) {
    auto converted = mapToJson(map, 0);
    if (!converted) return std::nullopt;
    try {
        return converted->dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::expected<engine::ValueMap, std::string> decodeHostAnswer(std::string_view text) {
    // The size is tested first, so an oversized text is refused without being decoded.
    if (text.size() > kMaxHostAnswerBytes || !isUtf8(text)) return std::unexpected(kMalformedAnswer);
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& failure) {
        // Syntax errors carry the parser's own message, and so does an empty text; the other
        // refusals here share one fixed sentence.
        return std::unexpected(std::string(failure.what()));
    }
    if (!parsed.is_object()) return std::unexpected(kMalformedAnswer);
    auto converted = toValue(parsed, 0);
    if (!converted) return std::unexpected(kMalformedAnswer);
    // The pointer needs no check, since toValue turns a JSON object into a map.
    return *converted->asMap();
}

}  // namespace lumaris::program
