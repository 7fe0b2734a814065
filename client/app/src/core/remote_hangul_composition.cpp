/*
 * Turns separate jamo into syllables in one pass, with a few code points of look-ahead and no
 * backtracking. Each round needs an initial consonant followed by a vowel, extends the vowel and
 * then the final where the tables allow it, and computes the syllable arithmetically. A consonant
 * counts as a final only if no vowel follows it, since otherwise it opens the next syllable.
 */
#include "core/remote_hangul_composition.hpp"

#include <QList>

#include <array>
#include <optional>
#include <string>

namespace lumaris::app {
namespace {

constexpr char32_t kSyllableBase = 0xAC00;
constexpr char32_t kFirstVowel = 0x314F;
constexpr char32_t kLastVowel = 0x3163;

// Index = choseong L.
constexpr std::array<char32_t, 19> kInitials{0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141,
                                             0x3142, 0x3143, 0x3145, 0x3146, 0x3147, 0x3148, 0x3149,
                                             0x314A, 0x314B, 0x314C, 0x314D, 0x314E};
// Index + 1 = jongseong T.
constexpr std::array<char32_t, 27> kFinals{0x3131, 0x3132, 0x3133, 0x3134, 0x3135, 0x3136, 0x3137, 0x3139, 0x313A,
                                           0x313B, 0x313C, 0x313D, 0x313E, 0x313F, 0x3140, 0x3141, 0x3142, 0x3144,
                                           0x3145, 0x3146, 0x3147, 0x3148, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E};

// Two jamo that merge into one. The index is the number used in the syllable formula, so for
// finals it already counts from 1: 0x3133 is entry 2 of kFinals and has index 3 here.
struct Compound {
    char32_t first;
    char32_t second;
    int index;
};

constexpr std::array<Compound, 7> kCompoundVowels{{
    {0x3157, 0x314F, 9},
    {0x3157, 0x3150, 10},
    {0x3157, 0x3163, 11},
    {0x315C, 0x3153, 14},
    {0x315C, 0x3154, 15},
    {0x315C, 0x3163, 16},
    {0x3161, 0x3163, 19},
}};

constexpr std::array<Compound, 11> kCompoundFinals{{
    {0x3131, 0x3145, 3},
    {0x3134, 0x3148, 5},
    {0x3134, 0x314E, 6},
    {0x3139, 0x3131, 9},
    {0x3139, 0x3141, 10},
    {0x3139, 0x3142, 11},
    {0x3139, 0x3145, 12},
    {0x3139, 0x314C, 13},
    {0x3139, 0x314D, 14},
    {0x3139, 0x314E, 15},
    {0x3142, 0x3145, 18},
}};

template <std::size_t N>
std::optional<int> indexIn(const std::array<char32_t, N>& table, char32_t codePoint) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == codePoint) return static_cast<int>(i);
    }
    return std::nullopt;
}

template <std::size_t N>
std::optional<int> compoundOf(const std::array<Compound, N>& table, char32_t first, char32_t second) {
    for (const Compound& compound : table) {
        if (compound.first == first && compound.second == second) return compound.index;
    }
    return std::nullopt;
}

bool isVowel(char32_t codePoint) {
    return codePoint >= kFirstVowel && codePoint <= kLastVowel;
}

}  // namespace

QString composeRemoteHangulJamo(const QString& text) {
    // Works on code points, so a surrogate pair is one element and is copied whole.
    const QList<uint> codePoints = text.toUcs4();
    const std::u32string input(codePoints.begin(), codePoints.end());
    const std::size_t size = input.size();
    auto at = [&](std::size_t i) -> std::optional<char32_t> {
        return i < size ? std::optional<char32_t>(input[i]) : std::nullopt;
    };
    auto vowelAt = [&](std::size_t i) { return at(i) && isVowel(*at(i)); };

    std::u32string output;
    std::size_t i = 0;
    while (i < size) {
        const std::optional<int> initial = indexIn(kInitials, input[i]);
        // Only one code point is consumed here, so the one after it can still start a syllable.
        if (!initial || !vowelAt(i + 1)) {
            output.push_back(input[i++]);
            continue;
        }
        // The compatibility vowels stand in the order of the formula's vowel numbers, so the
        // distance from the first is the number: 0x3157 gives 8, and followed by 0x314F it becomes
        // the compound 9.
        int vowel = static_cast<int>(input[i + 1] - kFirstVowel);
        std::size_t next = i + 2;
        if (const auto compound = at(next) ? compoundOf(kCompoundVowels, input[i + 1], *at(next)) : std::nullopt) {
            vowel = *compound;
            ++next;
        }
        int final = 0;
        const std::optional<int> single = at(next) ? indexIn(kFinals, *at(next)) : std::nullopt;
        // With 0x3131 0x314F 0x3134 0x314F the third jamo precedes a vowel, so the first syllable
        // stays open and 0x3134 begins the second.
        if (single && !vowelAt(next + 1)) {
            const auto compound = at(next + 1) ? compoundOf(kCompoundFinals, input[next], *at(next + 1)) : std::nullopt;
            // If a vowel follows the pair, only its first half closes this syllable and the second
            // half is left to start the next.
            if (compound && !vowelAt(next + 2)) {
                final = *compound;
                next += 2;
            } else {
                final = *single + 1;
                next += 1;
            }
        }
        // Each initial spans 21 vowels and each vowel 28 finals, 0 being no final. For 0x314E
        // 0x314F 0x3134 this is (18 * 21 + 0) * 28 + 4 = 10588, giving 0xD55C.
        output.push_back(kSyllableBase + static_cast<char32_t>((*initial * 21 + vowel) * 28 + final));
        i = next;
    }
    return QString::fromUcs4(output.data(), static_cast<qsizetype>(output.size()));
}

}  // namespace lumaris::app
