/*
 * Cursor messages are written as JSON and put through the merge step, whose result is then
 * checked, decoded to RGBA or mapped to a place in the view. Merging takes the previous state and
 * a message and gives a new state, or nothing when it refuses the message, so the tests pass
 * earlier state in by hand. Expected pixels are spelled out byte by byte, which pins channel
 * order, alpha and row stepping.
 */
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "json_object.hpp"
#include "session/remote_cursor.hpp"

// The host's cursor: merged by position revision, decoded to RGBA, placed on the local view.
namespace lumaris::app {
namespace {

// The UTF-8 copy is a temporary that lives until the end of this expression, which is long enough
// for the parsing.
QJsonObject json(const QString& text) {
    return testing::jsonObject(text.toUtf8().constData());
}

// Each arg call fills the lowest marker left, so the calls must keep the order %1 to %5. Base64
// has no percent sign and cannot disturb the filling. Without a position revision, the message is
// accepted as a first one.
QJsonObject shapeMessage(int type, int width, int height, int pitch, const QByteArray& bytes) {
    return json(QStringLiteral(R"({"type":"cursor","x":1,"y":2,"shapeChanged":true,"shapeType":%1,"width":%2,)"
                               R"("height":%3,"pitch":%4,"shapeData":"%5"})")
                    .arg(type)
                    .arg(width)
                    .arg(height)
                    .arg(pitch)
                    .arg(QString::fromLatin1(bytes.toBase64())));
}

// Takes ints so that values from 0x80 up can be written in braces without a narrowing error.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray result;
    for (const int value : values) result.append(static_cast<char>(value));
    return result;
}

// Empty when either the merge or the decoding refuses; a test that must tell the two apart calls
// them separately.
std::optional<DecodedCursorImage> decoded(const QJsonObject& message) {
    const auto cursor = mergeRemoteCursorMessage(std::nullopt, message);
    return cursor ? decodeRemoteCursorImage(*cursor) : std::nullopt;
}

TEST(RemoteCursor, ShapesDecodeToGoldenRgba) {
    // Two BGRA pixels, then two bytes of row padding the pitch skips.
    const QByteArray colour = bytes({0x10, 0x20, 0x30, 0xFF, 0x01, 0x02, 0x03, 0x80, 0xEE, 0xEE,  //
                                     0x40, 0x50, 0x60, 0x00, 0x04, 0x05, 0x06, 0x7F, 0xEE, 0xEE});
    // Red and blue change places and alpha is kept as it is: 10 20 30 FF becomes 30 20 10 FF.
    // Colours are not multiplied by alpha, as the pixel with alpha 0 keeps its values.
    const QByteArray rgba = bytes({0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0x80,  //
                                   0x60, 0x50, 0x40, 0x00, 0x06, 0x05, 0x04, 0x7F});
    for (const int type : {2, 4}) {
        SCOPED_TRACE(type);
        // With pitch 10 the second row starts at byte 10; its 2 pixels use 8 bytes and the last 2
        // are skipped.
        EXPECT_EQ(decoded(shapeMessage(type, 2, 2, 10, colour)), (DecodedCursorImage{rgba, 2, 2}));
    }
    // A pitch below width x 4 is read with stride width x 4.
    const QByteArray packed = bytes({0x10, 0x20, 0x30, 0xFF, 0x01, 0x02, 0x03, 0x80});
    EXPECT_EQ(decoded(shapeMessage(2, 2, 1, 3, packed)),
              (DecodedCursorImage{bytes({0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0x80}), 2, 1}));
    // Two rows of 8 bytes need 16, and only 8 are there.
    EXPECT_EQ(decoded(shapeMessage(2, 2, 2, 8, packed)), std::nullopt) << "too few bytes";

    // Monochrome 4 x 1: AND mask 0011...., XOR mask 0101....
    const QByteArray masks = bytes({0b00110000, 0b01010000});
    // The stated height of 2 covers one AND row and one XOR row, so the picture is 1 high. The
    // AND/XOR pairs from left to right are 0/0 opaque black, 0/1 opaque white, 1/0 transparent,
    // and 1/1, which would invert the screen, black at alpha 128.
    const QByteArray monochrome = bytes({0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 128});
    EXPECT_EQ(decoded(shapeMessage(1, 4, 2, 1, masks)), (DecodedCursorImage{monochrome, 4, 1}));
    EXPECT_EQ(decoded(shapeMessage(3, 4, 2, 1, masks)), std::nullopt) << "unknown type";
}

// Shapes whose sizes, pitch or bytes do not hold together, or whose picture would be larger than
// any pointer, are refused before anything is read or allocated for the picture.
TEST(RemoteCursor, HostileShapesAreRefusedBeforeTheirPictureIsMade) {
    // The byte count is what the message really carries, independent of what its sizes claim. No
    // refusal means the shape must decode.
    struct Case {
        const char* name;
        int type, width, height, pitch;
        qsizetype bytes;
        std::optional<CursorShapeError> refusal;
    };
    // The limit applies to the finished picture: a monochrome shape may state twice this height,
    // and 2 * kSide + 2 is one picture row too many.
    constexpr int kSide = kMaxCursorShapeSide;
    // In the first row, 1073741825 x 4 is 4294967300, which wraps to 4 in 32 bits, so the 16 bytes
    // would seem to suffice. The second row carries every byte it claims, leaving its width as the
    // only reason to refuse. Four rows of 16 need 64 bytes, so 63 fall one short. One monochrome
    // row halves to a height of 0. A negative pitch falls back to packed rows: 2 x 4 x 2 is
    // exactly 16.
    const Case cases[] = {
        {"stride past the int range", 2, 1'073'741'825, 1, 0, 16, CursorShapeError::TooLarge},
        {"one very wide row with every byte", 2, 1 << 20, 1, 0, 4 << 20, CursorShapeError::TooLarge},
        {"monochrome as wide as an int", 1, 2'147'483'647, 2, 0, 16, CursorShapeError::TooLarge},
        {"monochrome too tall", 1, 8, 2 * kSide + 2, 1, 2 * kSide + 2, CursorShapeError::TooLarge},
        {"pitch far past the bytes", 2, 1, 4, 2'147'483'647, 16, CursorShapeError::TooFewBytes},
        {"rows past the bytes", 4, 4, 4, 16, 63, CursorShapeError::TooFewBytes},
        {"negative width", 2, -4, 4, 16, 64, CursorShapeError::Empty},
        {"monochrome one row high", 1, 8, 1, 1, 16, CursorShapeError::Empty},
        {"unknown type", 3, 1, 1, 4, 4, CursorShapeError::UnknownType},
        {"negative pitch reads packed rows", 2, 2, 2, -100, 16, std::nullopt},
        {"the largest colour shape", 2, kSide, kSide, 4 * kSide, qsizetype(4) * kSide * kSide, std::nullopt},
        {"the largest monochrome shape", 1, kSide, 2 * kSide, kSide / 8, qsizetype(kSide) / 8 * 2 * kSide,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cursor = mergeRemoteCursorMessage(
            std::nullopt, shapeMessage(c.type, c.width, c.height, c.pitch, QByteArray(c.bytes, '\x7f')));
        // The merge accepts even these shapes; refusing them is left to the check and the decoder.
        ASSERT_TRUE(cursor && cursor->shapeBytes) << "the message itself is read";
        const auto checked = checkCursorShape(cursorShapeOf(*cursor, *cursor->shapeBytes));
        // Turns the outcome round, so that a passed check compares equal to a case without a
        // refusal.
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.refusal);
        const auto image = decodeRemoteCursorImage(*cursor);
        // The decoder gives no reason, but it must refuse exactly the shapes that the check
        // refuses.
        EXPECT_EQ(image.has_value(), !c.refusal);
        if (image) {
            EXPECT_EQ(image->rgba.size(), qsizetype(4) * image->width * image->height);
        }
    }
}

// A size beyond what an int holds counts as absent, so the shape has no pixels.
TEST(RemoteCursor, NumbersBeyondTheIntRangeCountAsAbsent) {
    // The message as a whole is still accepted. One unusable coordinate is enough to make the
    // position unknown, although y is a plain 2.
    const auto cursor = mergeRemoteCursorMessage(
        std::nullopt, json(R"({"x":1e300,"y":2,"shapeChanged":true,"shapeType":2,"width":1e20,"height":-1e20,)"
                           R"("pitch":4,"shapeData":"AQIDBA=="})"));
    ASSERT_TRUE(cursor);
    EXPECT_FALSE(cursor->positionKnown);
    EXPECT_EQ(cursor->width, 0);
    EXPECT_EQ(cursor->height, 0);
    EXPECT_EQ(decodeRemoteCursorImage(*cursor), std::nullopt);
}

TEST(RemoteCursor, AMonochromeShapeIsHalfItsHeight) {
    // 64 rows of 4 bytes: the first 32 are the AND mask and the rest the XOR mask. With every bit
    // set, each pixel is the 1/1 case, black at alpha 128.
    const QByteArray masks(4 * 64, '\xFF');
    const auto image = decoded(shapeMessage(1, 32, 64, 4, masks));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    EXPECT_EQ(image->rgba.mid(0, 4), bytes({0, 0, 0, 128}));
}

TEST(RemoteCursor, PositionRevisionsOnlyMoveForward) {
    std::optional<CursorData> cursor;
    // Keeps the merged state only when the message was accepted, so a refused one leaves the
    // cursor as it was for the next call.
    const auto apply = [&cursor](const char* text) {
        auto merged = mergeRemoteCursorMessage(cursor, json(QString::fromUtf8(text)));
        if (merged) cursor = merged;
        return merged.has_value();
    };
    EXPECT_TRUE(apply(R"({"x":10,"y":20,"positionRevision":5})"));
    // An equal revision still counts as current and moves the cursor; only a lower one is stale.
    EXPECT_TRUE(apply(R"({"x":11,"y":21,"positionRevision":5})"));
    EXPECT_FALSE(apply(R"({"x":12,"y":22,"positionRevision":4})"));
    EXPECT_FALSE(apply(R"({"x":13,"y":23})")) << "no revision after a revisioned one";
    EXPECT_FALSE(apply(R"({"visible":false,"positionRevision":6})")) << "a revision without a position";
    // Revision 7 is newer and has a position, but the shape data is not valid base64, so the whole
    // message is refused and not just its shape.
    EXPECT_FALSE(apply(R"({"x":1,"y":1,"positionRevision":7,"shapeChanged":true,"shapeData":"%%%"})"));
    ASSERT_TRUE(cursor);
    // The state is that of the second message. The refused ones left no trace, including the one
    // that asked to hide the cursor.
    EXPECT_EQ(cursor->x, 11);
    EXPECT_EQ(cursor->y, 21);
    EXPECT_TRUE(cursor->visible);
}

TEST(RemoteCursor, ShapeBytesTravelOnlyWithTheShape) {
    const auto first = mergeRemoteCursorMessage(std::nullopt, shapeMessage(2, 1, 1, 4, bytes({1, 2, 3, 4})));
    ASSERT_TRUE(first && first->shapeBytes);
    // A message without a shape carries over type and size but not the bytes, so whoever still
    // needs the picture after a move must have kept it from the earlier message.
    const auto moved = mergeRemoteCursorMessage(first, json(R"({"x":5,"y":6,"visible":false})"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->shapeBytes, std::nullopt);
    EXPECT_EQ(moved->shapeType, 2);
    EXPECT_EQ(moved->width, 1);
    EXPECT_FALSE(moved->visible);
}

TEST(RemoteCursor, PlacementFollowsTheCaptureFrameGeometry) {
    // A 1000 x 500 display drawn at (100, 50) scaled to 500 x 250 inside a 1280 x 720 frame, shown
    // in a 640 x 360 view (half size).
    const auto cursor = mergeRemoteCursorMessage(
        std::nullopt, json(R"({"x":200,"y":100,"coordinateSpace":"capture-frame-v1","sourceWidth":1000,)"
                           R"("sourceHeight":500,"frameWidth":1280,"frameHeight":720,"destinationX":100,)"
                           R"("destinationY":50,"destinationWidth":500,"destinationHeight":250,"captureOutput":1})"));
    ASSERT_TRUE(cursor && cursor->hasFrameGeometry());
    // The display is scaled by 0.5, so (200, 100) lands at (100 + 100, 50 + 50) in the frame, and
    // the half-size view makes that (100, 50). The pointer's scale is 0.5 x 0.5 = 0.25. The frame
    // size argument can stay empty because the message brings its own geometry.
    const auto placed = mapRemoteCursorPlacement(*cursor, QSizeF(), QSizeF(640, 360));
    ASSERT_TRUE(placed);
    EXPECT_DOUBLE_EQ(placed->position.x(), 100);
    EXPECT_DOUBLE_EQ(placed->position.y(), 50);
    EXPECT_DOUBLE_EQ(placed->scaleX, 0.25);
    EXPECT_DOUBLE_EQ(placed->scaleY, 0.25);

    const auto plain = mergeRemoteCursorMessage(std::nullopt, json(R"({"x":960,"y":600})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(mapRemoteCursorPlacement(*plain, QSizeF(), QSizeF(1600, 900)), std::nullopt) << "frame size unknown";
    // The frame fits by height: 900 / 1200 = 0.75, against 0.83 by width. It is drawn 1440 wide
    // with 80 free on each side, so x is 960 x 0.75 + 80 = 800 and y is 600 x 0.75 = 450.
    const auto letterBoxed = mapRemoteCursorPlacement(*plain, QSizeF(1920, 1200), QSizeF(1600, 900));
    ASSERT_TRUE(letterBoxed);
    EXPECT_DOUBLE_EQ(letterBoxed->position.x(), 800);
    EXPECT_DOUBLE_EQ(letterBoxed->position.y(), 450);
}

}  // namespace
}  // namespace lumaris::app
