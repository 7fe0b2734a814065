/*
 * Feeds hand-built launch replies to GameStreamLaunchResponse::fromXml, and bare key elements to
 * GameStreamSessionKeys::fromLaunchXml, then compares the parsed values or the exact error texts.
 * The helpers nest: one makes the Base64 of a key, the next joins the three key elements, and the
 * last wraps them in a root with status 200, to which a test adds the elements it is about.
 * Session key, audio key and IV are filled with different letters, so a value that lands in the
 * wrong field is noticed. Three of the tests walk tables whose rows hold an input and its outcome.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_launch_response.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Codec = GsVideoCodec;

// Sixteen bytes are five groups of three and one byte over, which gives 24 characters ending in
// "==". Seventeen bytes also give 24 characters, with a single "=", so the length of the text
// alone does not tell a good key from one that is a byte too long.
QString base64(int bytes, char fill) {
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

// The audio parameter is a whole element rather than a key. The arg() overload with three strings
// fills all places in one pass, so a percent sign inside a value would not be expanded again.
QString keys(const QString& audio = QStringLiteral("<audiokey>%1</audiokey>").arg(base64(16, 'a'))) {
    return QStringLiteral("<sessionkey>%1</sessionkey>%2<iv>%3</iv>").arg(base64(16, 'v'), audio, base64(16, 'i'));
}

QString reply(const QString& elements) {
    return QStringLiteral("<root status_code=\"200\">") + elements + QStringLiteral("</root>");
}

// Builds the expected key from raw bytes, without Base64, so that a comparison checks the decoding
// against a value made another way. The span has a fixed extent of 16, and the array must hold at
// least that many bytes.
GameStreamKey keyOf(char fill) {
    const QByteArray bytes(16, fill);
    return GameStreamKey(std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(bytes.data()), 16));
}

// With this set, decodability is no reason to refuse any of the three codecs; the one row that
// needs such a refusal passes a smaller set.
const GsVideoCodecSet kAll{Codec::H264, Codec::H265, Codec::Av1};

// The blanks around 1440 and around the cursor flag belong to the test: both values must parse as
// if they were trimmed.
TEST(GameStreamLaunchResponse, AFullReplyGivesEveryValue) {
    const auto launch = GameStreamLaunchResponse::fromXml(
        reply(keys() + QStringLiteral("<codec>h265</codec><width>2560</width><height> 1440 </height><fps>120</fps>"
                                      "<qualityprotocol>3</qualityprotocol><gamesession>4294967295</gamesession>"
                                      "<cursorinvideo> 1 </cursorinvideo>")),
        kAll, Codec::H265);
    // The text after the assertion is evaluated only when it fails, so error() is not read from a
    // successful result.
    ASSERT_TRUE(launch.has_value()) << launch.error().message.toStdString();
    EXPECT_EQ(launch->keys.sessionKey, keyOf('v'));
    EXPECT_EQ(launch->keys.audioKey, keyOf('a'));
    EXPECT_EQ(launch->keys.iv, keyOf('i'));
    EXPECT_EQ(launch->codec, Codec::H265);
    EXPECT_FALSE(launch->legacyResponse);
    EXPECT_EQ(launch->width, 2560);
    EXPECT_EQ(launch->height, 1440);
    EXPECT_EQ(launch->fps, 120);
    EXPECT_EQ(launch->qualityProtocol, 3);
    // 4294967295 is 2^32 - 1: it does not fit a signed 32-bit integer, so the parser has to keep
    // the full unsigned range.
    EXPECT_EQ(launch->gameSession, 4294967295);
    EXPECT_TRUE(launch->cursorEmbeddedInVideo);
}

// Zero, a negative number, a word and an empty element each leave their value absent without
// failing the reply.
TEST(GameStreamLaunchResponse, OptionalNumbersArePositiveDecimalsOrAbsent) {
    const auto launch = GameStreamLaunchResponse::fromXml(
        reply(keys() + QStringLiteral("<codec>1</codec><width>0</width><height>-1080</height><fps>sixty</fps>"
                                      "<gamesession></gamesession>")),
        kAll, Codec::H264);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->width, std::nullopt);
    EXPECT_EQ(launch->height, std::nullopt);
    EXPECT_EQ(launch->fps, std::nullopt);
    EXPECT_EQ(launch->gameSession, std::nullopt);
    // The reply has no qualityprotocol element: this number falls back to 1, where the others stay
    // absent.
    EXPECT_EQ(launch->qualityProtocol, 1);
    EXPECT_FALSE(launch->cursorEmbeddedInVideo);
}

// A stream larger than 7680 x 4320 or faster than 240 fps would be taken for one that no quality
// request can describe: the reply is refused, as such a quality commit is.
TEST(GameStreamLaunchResponse, AStreamBeyondWhatQualityRequestsDescribeIsRefused) {
    // A null error marks a reply that must be accepted. The first row sits on all three limits at
    // once, so they are inclusive. 65536 would become 0 if it were cut to 16 bits before the
    // check, and the row with a height alone shows that a dimension is checked without its
    // partner.
    const struct {
        const char* elements;
        const char* error;
    } cases[] = {
        {"<width>7680</width><height>4320</height><fps>240</fps>", nullptr},
        {"<width>7681</width><height>4320</height>", "Invalid launched stream dimensions"},
        {"<width>65536</width><height>720</height>", "Invalid launched stream dimensions"},
        {"<height>4321</height>", "Invalid launched stream dimensions"},
        {"<fps>241</fps>", "Invalid launched stream frame rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        // No row has a codec element, which is accepted here because H.264 is requested; with
        // H.265 the missing codec would be an error of its own.
        const auto launch =
            GameStreamLaunchResponse::fromXml(reply(keys() + QString::fromUtf8(c.elements)), kAll, Codec::H264);
        if (c.error == nullptr) {
            EXPECT_TRUE(launch.has_value()) << launch.error().message.toStdString();
            continue;
        }
        ASSERT_FALSE(launch.has_value());
        EXPECT_EQ(launch.error().kind, GameStreamErrorKind::Format);
        EXPECT_EQ(launch.error().message, QString::fromUtf8(c.error));
    }
}

TEST(GameStreamLaunchResponse, TheCodecElementDecidesTheStreamedCodec) {
    // A plain codec in expected means success and std::unexpected holds the error text, so one
    // field decides which branch of the loop runs. The legacy flag is compared for successful rows
    // only.
    struct Case {
        const char* name;
        QString codec;
        Codec requested;
        GsVideoCodecSet decodable;
        std::expected<Codec, QString> expected;
        bool legacy = false;
    };
    // 0x100 and 256 are the same flag in two notations. A repeated element is refused even when
    // both copies agree. The host may pick another codec than the requested one, as long as the
    // viewer can decode it: h264 passes for an H.265 request, av1 fails when the set lacks it.
    const Case cases[] = {
        {"hexadecimal flag", QStringLiteral("<codec>0x100</codec>"), Codec::H265, kAll, Codec::H265},
        {"decimal flag", QStringLiteral("<codec>256</codec>"), Codec::H265, kAll, Codec::H265},
        {"capitals with blanks", QStringLiteral("<codec>  H265 </codec>"), Codec::H265, kAll, Codec::H265},
        {"legacy reply for H.264", QString(), Codec::H264, kAll, Codec::H264, true},
        {"legacy reply for H.265", QString(), Codec::H265, kAll,
         std::unexpected(QStringLiteral("Legacy launch response omitted codec for h265"))},
        {"self-closing element", QStringLiteral("<codec/>"), Codec::H264, kAll,
         std::unexpected(QStringLiteral("Invalid codec element"))},
        {"element with attributes", QStringLiteral("<codec kind=\"video\">h264</codec>"), Codec::H264, kAll,
         std::unexpected(QStringLiteral("Invalid codec element"))},
        {"two elements", QStringLiteral("<codec>h264</codec><codec>h264</codec>"), Codec::H264, kAll,
         std::unexpected(QStringLiteral("Invalid codec element"))},
        {"unknown codec", QStringLiteral("<codec>vp9</codec>"), Codec::H264, kAll,
         std::unexpected(QStringLiteral("Unsupported GameStream codec: \"vp9\""))},
        {"another decodable codec", QStringLiteral("<codec>h264</codec>"), Codec::H265, kAll, Codec::H264},
        {"another codec this viewer cannot decode",
         QStringLiteral("<codec>av1</codec>"),
         Codec::H265,
         {Codec::H264, Codec::H265},
         std::unexpected(QStringLiteral("Host selected av1, but h265 was requested and av1 is not decodable here"))},
    };
    for (const Case& c : cases) {
        const auto launch = GameStreamLaunchResponse::fromXml(reply(keys() + c.codec), c.decodable, c.requested);
        if (c.expected) {
            ASSERT_TRUE(launch.has_value()) << c.name << ": " << launch.error().message.toStdString();
            EXPECT_EQ(launch->codec, *c.expected) << c.name;
            EXPECT_EQ(launch->legacyResponse, c.legacy) << c.name;
        } else {
            // The error kind is the same for every refused row, so the message is what tells which
            // check refused it.
            ASSERT_FALSE(launch.has_value()) << c.name;
            EXPECT_EQ(launch.error().kind, GameStreamErrorKind::Format) << c.name;
            EXPECT_EQ(launch.error().message, c.expected.error()) << c.name;
        }
    }
}

// The flag is strict where the stream's optional numbers are lenient: a word such as "true", or a
// second element with the same value, refuses the whole reply. A missing element reads as false,
// which the test of the optional numbers covers.
TEST(GameStreamLaunchResponse, TheCursorFlagIsZeroOrOneOnce) {
    const auto cursor = [](const char* elements) {
        return GameStreamLaunchResponse::fromXml(reply(keys() + QString::fromUtf8(elements)), kAll, Codec::H264);
    };
    EXPECT_FALSE(cursor("<cursorinvideo>0</cursorinvideo>")->cursorEmbeddedInVideo);
    EXPECT_EQ(cursor("<cursorinvideo>1</cursorinvideo><cursorinvideo>1</cursorinvideo>").error().message,
              QStringLiteral("Invalid cursorinvideo element"));
    EXPECT_EQ(cursor("<cursorinvideo>true</cursorinvideo>").error().message,
              QStringLiteral("Invalid cursorinvideo value"));
}

TEST(GameStreamSessionKeys, KeysAreStandardBase64OfSixteenBytes) {
    struct Case {
        const char* name;
        QString xml;
        QString error;
    };
    const QString session = base64(16, 'v');
    const QString iv = base64(16, 'i');
    const QString audio = QStringLiteral("<audiokey>%1</audiokey>").arg(base64(16, 'a'));
    // The session key and the IV are passed as bare Base64, the audio key as a complete element,
    // so that rows can leave it out, close it early or give it attributes.
    const auto with = [](const QString& s, const QString& a, const QString& i) {
        return QStringLiteral("<sessionkey>%1</sessionkey>%2<iv>%3</iv>").arg(s, a, i);
    };
    // Each row spoils one part and keeps the others valid, so the error can come from that part
    // alone. The 24 exclamation marks are as long as a real key's text, which leaves the alphabet
    // as the reason for refusal. An empty session key is reported as missing, an empty audio key
    // as one of length 0.
    const Case cases[] = {
        {"15 bytes", with(base64(15, 'v'), audio, iv), QStringLiteral("Invalid session key length: 15")},
        {"17 bytes", with(base64(17, 'v'), audio, iv), QStringLiteral("Invalid session key length: 17")},
        {"not Base64", with(QStringLiteral("!!!!!!!!!!!!!!!!!!!!!!!!"), audio, iv),
         QStringLiteral("Invalid session key encoding")},
        {"no session key", QStringLiteral("<sessionkey></sessionkey>") + audio + QStringLiteral("<iv>%1</iv>").arg(iv),
         QStringLiteral("Launch response has no session key")},
        {"no IV", QStringLiteral("<sessionkey>%1</sessionkey>").arg(session) + audio,
         QStringLiteral("Launch response has no IV")},
        {"short IV", with(session, audio, base64(8, 'i')), QStringLiteral("Invalid IV length: 8")},
        {"empty audio key", with(session, QStringLiteral("<audiokey></audiokey>"), iv),
         QStringLiteral("Invalid audio key length: 0")},
        {"self-closing audio key", with(session, QStringLiteral("<audiokey/>"), iv),
         QStringLiteral("Invalid audio key element")},
        {"audio key with attributes",
         with(session, QStringLiteral("<audiokey x=\"1\">%1</audiokey>").arg(base64(16, 'a')), iv),
         QStringLiteral("Invalid audio key element")},
        {"no audio key", with(session, QString(), iv), QStringLiteral("Launch response has no audio key")},
        {"audio key equal to the video key", with(session, QStringLiteral("<audiokey>%1</audiokey>").arg(session), iv),
         QStringLiteral("Launch response reuses the session key as audio key")},
    };
    for (const Case& c : cases) {
        const auto parsed = GameStreamSessionKeys::fromLaunchXml(c.xml);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message, c.error) << c.name;
        // A message may give a length but not the key. The reuse row puts this to the test most
        // directly, as both of its key elements hold this very text.
        EXPECT_FALSE(parsed.error().message.contains(session)) << c.name;
    }
    const auto padded = GameStreamSessionKeys::fromLaunchXml(with(session, audio, iv));
    ASSERT_TRUE(padded.has_value());
    // Makes sure that the accepted key really was a padded one.
    EXPECT_TRUE(session.endsWith(QStringLiteral("==")));
    EXPECT_EQ(padded->sessionKey, keyOf('v'));
}

}  // namespace
}  // namespace lumaris::app
