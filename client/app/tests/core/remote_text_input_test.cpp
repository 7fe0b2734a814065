/*
 * Checks how text typed through a local input method becomes remote typing. computeRemoteTextDelta
 * compares the old and new buffer and gives the number of characters to delete and the text to
 * type; shouldReseedRemoteImeBuffer says when the buffer should start afresh;
 * remoteTextFromImeValue strips the invisible seed from it. composeRemoteHangulJamo separately
 * joins single Korean letters into syllables.
 */
#include <gtest/gtest.h>

#include "core/remote_hangul_composition.hpp"
#include "core/remote_text_delta.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// A thumbs-up with a skin tone, then a family joined by zero-width joiners: one character each.
const QString kToneEmoji = QString::fromUtf8("\U0001F44D\U0001F3FD");
// In UTF-16 units kToneEmoji is 4 long and this one 8, so code that counted units would delete too
// much.
const QString kFamilyEmoji = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");

TEST(RemoteTextDelta, TypesTheDifferenceByUserPerceivedCharacters) {
    struct Case {
        QString previous;
        QString current;
        RemoteTextDelta expected;
    };
    // The common start is kept and the rest replaced: "ab" to "ac" keeps "a", deletes 1 and types
    // "c". Removing the thumbs-up also deletes 1, not 4.
    const Case cases[] = {
        {QStringLiteral("ab"), QStringLiteral("ac"), {1, QStringLiteral("c")}},
        {QString(), QStringLiteral("x"), {0, QStringLiteral("x")}},
        {QStringLiteral("abc"), QStringLiteral("a"), {2, QString()}},
        {QStringLiteral("same"), QStringLiteral("same"), {0, QString()}},
        {QStringLiteral("hi ") + kToneEmoji, QStringLiteral("hi "), {1, QString()}},
        {QStringLiteral("a") + kFamilyEmoji,
         QStringLiteral("a") + kFamilyEmoji + QStringLiteral("b"),
         {0, QStringLiteral("b")}},
        // An accent combined with the letter before it changes that whole character.
        {QStringLiteral("cafe"), QString::fromUtf8("cafe\u0301"), {1, QString::fromUtf8("e\u0301")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.previous + QStringLiteral(" -> ") + c.current).toStdString());
        EXPECT_EQ(computeRemoteTextDelta(c.previous, c.current), c.expected);
    }
}

TEST(RemoteTextDelta, TheBufferIsReseededWhenLongOrAtAWordEnd) {
    struct Case {
        const char* name;
        bool composing;
        QString text;
        bool reseed;
    };
    // The limit is 128 characters as the user sees them: 127 emoji are 508 UTF-16 units and still
    // do not reseed. A space or newline at the end reseeds at any length, as with 126 letters and
    // a space. While the input method is composing, neither rule applies.
    const Case cases[] = {
        {"empty", false, QString(), false},
        {"127 letters", false, QString(127, u'a'), false},
        {"126 letters and a space", false, QString(126, u'a') + u' ', true},
        {"128 letters", false, QString(128, u'a'), true},
        {"128 emoji", false, kToneEmoji.repeated(128), true},
        {"127 emoji", false, kToneEmoji.repeated(127), false},
        {"ends in a newline", false, QStringLiteral("line\n"), true},
        {"ends in a letter", false, QStringLiteral("word"), false},
        {"composing at a word end", true, QStringLiteral("word "), false},
        {"composing and long", true, QString(200, u'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shouldReseedRemoteImeBuffer(c.composing, c.text), c.reseed);
    }
}

TEST(RemoteTextDelta, TheSeedIsNotPartOfTheText) {
    EXPECT_EQ(remoteTextFromImeValue(QString::fromUtf8("\u200Bhello")), QStringLiteral("hello"));
    // Only one leading U+200B is the seed; a second one is kept as text.
    EXPECT_EQ(remoteTextFromImeValue(QString::fromUtf8("\u200B\u200B")), QString::fromUtf8("\u200B"));
    EXPECT_EQ(remoteTextFromImeValue(QStringLiteral("hello")), QStringLiteral("hello"));
}

TEST(RemoteHangulComposition, ComposesJamoIntoSyllables) {
    struct Case {
        const char* name;
        const char16_t* jamo;
        const char16_t* expected;
    };
    // A final consonant stays only while no vowel follows. For d a l g the result is U+B2ED with
    // the compound final l-g; one more vowel takes the g away, leaving U+B2EC and starting U+AC00.
    // Vowels combine in the same way, o and a into one, but two single consonants are not joined
    // into a double initial. Letters that cannot form a syllable, and all other text, pass through
    // unchanged.
    const Case cases[] = {
        {"g a n", u"\u3131\u314F\u3134", u"\uAC04"},
        {"g a n a: the n begins the next syllable", u"\u3131\u314F\u3134\u314F", u"\uAC00\uB098"},
        {"d a l g: compound final", u"\u3137\u314F\u3139\u3131", u"\uB2ED"},
        {"d a l g a: the g begins the next syllable", u"\u3137\u314F\u3139\u3131\u314F", u"\uB2EC\uAC00"},
        {"g o a: compound vowel", u"\u3131\u3157\u314F", u"\uACFC"},
        {"g eu i n", u"\u3131\u3161\u3163\u3134", u"\uAE18"},
        {"b s as a compound final", u"\u3147\u3153\u3142\u3145", u"\uC5C6"},
        {"double initial typed as such", u"\u3132\u314F", u"\uAE4C"},
        {"two singles never form a double initial", u"\u3131\u3131\u314F", u"\u3131\uAC00"},
        {"ssang-digeut cannot end a syllable", u"\u3131\u314F\u3138", u"\uAC00\u3138"},
        {"a lone vowel", u"\u314F", u"\u314F"},
        {"a lone consonant", u"\u3131", u"\u3131"},
        {"an initial before a non-vowel", u"\u3131x\u314F", u"\u3131x\u314F"},
        {"no jamo", u"Hello, \uD55C\uAE00 \U0001F44D", u"Hello, \uD55C\uAE00 \U0001F44D"},
        {"mixed with other text", u"a\u3134\u314F\u3139b", u"a\uB0A0b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(composeRemoteHangulJamo(QString::fromUtf16(c.jamo)), QString::fromUtf16(c.expected));
    }
}

}  // namespace
}  // namespace lumaris::app
