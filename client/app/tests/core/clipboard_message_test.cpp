/*
 * Checks that clipboardUtf8Length agrees with Qt's own encoder and that a text message is built
 * only when its whole encoded size fits the limit.
 */
#include <gtest/gtest.h>

#include "core/clipboard_message.hpp"

// The whole-content clipboard messages, and how long a text's UTF-8 is.
namespace lumaris::app {
namespace {

TEST(ClipboardMessage, CountsTheUtf8OfATextAsItsEncodingIsLong) {
    const QString texts[] = {
        QString(), QStringLiteral("plain"), QStringLiteral("Grüße"), QStringLiteral("✓ €"), QStringLiteral("😀 and 𝄞"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(clipboardUtf8Length(text), text.toUtf8().size());
    }
}

TEST(ClipboardMessage, ATextMessageIsBuiltOnlyWithinItsLimit) {
    const QByteArray message = buildClipboardTextMessage(QStringLiteral("äb"));
    EXPECT_EQ(message, QByteArray(R"({"type":"clipboard","format":"text","text":"äb"})"));
    // The limit counts the bytes of the whole JSON, not only of the text: 46 around it plus 3 for
    // "äb" make 49, so 49 passes and 48 gives nullopt.
    EXPECT_EQ(buildClipboardTextMessageWithin(QStringLiteral("äb"), message.size()), message);
    EXPECT_EQ(buildClipboardTextMessageWithin(QStringLiteral("äb"), message.size() - 1), std::nullopt);
    EXPECT_EQ(buildClipboardTextMessageWithin(QString(100, u'x'), 99), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
