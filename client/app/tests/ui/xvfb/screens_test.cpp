/*
 * Shows the splash, login and placeholder route screens in a real window and compares the list of
 * visible texts with the expected one, so that an extra, missing or reordered text fails. The
 * login tests hand the screen a counter of its intents, push states into it once it is shown and
 * click its buttons. show() has to come before the fixture's other helpers, because they
 * dereference the root window that it creates. One test stands outside the fixture and compares
 * rendered icon images instead of texts.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/app_theme.hpp"
#include "ui/screens/login_screen.hpp"
#include "ui/screens/pending_route_screen.hpp"
#include "ui/screens/splash_screen.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "xvfb_display.hpp"

namespace lumaris::app {
namespace {

const QString kIntroduction =
    QStringLiteral("Sign in with Google to register this device and connect to your own hosts.");

// Counting the calls lets a test prove that a press arrived, and also that a press on a disabled
// button did not.
struct RecordingIntents final : LoginIntents {
    void signIn() override { ++signIns; }
    void cancelSignIn() override { ++cancels; }
    int signIns = 0;
    int cancels = 0;
};

// A screen shown on the test's own X server inside a themed root, as the application shows it;
// its texts are read in reading order and its picture is kept for a person to look at.
class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override { LUMARIS_REQUIRE_XVFB(); }

    void show(QWidget* screen, const ThemeData& theme, int width = 900, int height = 640) {
        // Replacing the root deletes the previous one together with its screen, which the layout
        // made its child. A test may therefore call show() in a loop, but a screen pointer from an
        // earlier round is dangling afterwards.
        rootWindow_ = std::make_unique<QWidget>();
        applyTheme(root(), theme);
        auto* layout = new QVBoxLayout(&root());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
        root().resize(width, height);
        root().show();
        root().activateWindow();
        // Only a widget in the active window has the keyboard's focus, so a hasFocus() check
        // depends on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&root()));
    }

    QWidget& root() const { return *rootWindow_; }

    // Every text shown, top to bottom and left to right.
    QStringList visibleTexts() const {
        std::vector<std::pair<QPoint, QString>> texts;
        for (QWidget* widget : root().findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(&root())) continue;
            QString text;
            if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
            if (!text.isEmpty()) texts.emplace_back(widget->mapTo(&root(), QPoint(0, 0)), text);
        }
        std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
            return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
        });
        QStringList ordered;
        for (const auto& [position, text] : texts) ordered << text;
        return ordered;
    }

    // Every shown label lies inside the window: nothing is cut off at this width.
    void expectEverythingInside() const {
        for (QLabel* label : root().findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&root())) continue;
            // The label's rectangle is moved into root coordinates first. In a root 340 wide, a
            // label at x 300 that is 60 wide ends past the edge and fails. This judges the label's
            // geometry, not whether its text fits inside it.
            const QRect area(label->mapTo(&root(), QPoint(0, 0)), label->size());
            EXPECT_TRUE(root().rect().contains(area)) << label->text().toStdString();
        }
    }

    void saveScreenshot(const QString& name) {
        // Lets the event loop run for a moment, so that pending layout and paint work is done
        // before the picture is taken.
        QTest::qWait(50);
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(root().grab().save(path)) << path.toStdString();
    }

    QAbstractButton* button(const QString& text) const {
        for (auto* candidate : root().findChildren<QAbstractButton*>()) {
            // A button can carry its caption in a child label instead of its own text, so both are
            // compared. Hidden buttons are searched too, and no match gives null.
            const auto* label = candidate->findChild<QLabel*>();
            if (candidate->text() == text || (label != nullptr && label->text() == text)) return candidate;
        }
        return nullptr;
    }

    std::unique_ptr<QWidget> rootWindow_;
    RecordingIntents intents_;
};

TEST_F(ScreensTest, Splash) {
    show(new SplashScreen, AppTheme::light());
    EXPECT_EQ(visibleTexts(), QStringList{"Lumaris Remote"});
    saveScreenshot(QStringLiteral("splash"));
}

TEST_F(ScreensTest, LoginIdleSignsInOnPress) {
    auto* screen = new LoginScreen(intents_);
    show(screen, AppTheme::light());
    EXPECT_EQ(visibleTexts(), (QStringList{"Lumaris Remote", kIntroduction, "Sign in with Google"}));
    saveScreenshot(QStringLiteral("login_idle"));

    QAbstractButton* signIn = button(QStringLiteral("Sign in with Google"));
    ASSERT_NE(signIn, nullptr);
    EXPECT_TRUE(signIn->isEnabled());
    // The test has neither clicked nor pressed Tab yet, so the screen itself must have put the
    // focus here.
    EXPECT_TRUE(signIn->hasFocus());
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_EQ(intents_.signIns, 1);
}

TEST_F(ScreensTest, LoginSigningInOffersCancel) {
    auto* screen = new LoginScreen(intents_);
    show(screen, AppTheme::light());
    screen->showState({.signingIn = true});
    EXPECT_EQ(visibleTexts(), (QStringList{"Lumaris Remote", kIntroduction, "Signing in…", "Cancel",
                                           "Complete the sign-in in your browser."}));
    saveScreenshot(QStringLiteral("login_signing_in"));

    QAbstractButton* signIn = button(QStringLiteral("Signing in…"));
    ASSERT_NE(signIn, nullptr);
    EXPECT_FALSE(signIn->isEnabled());
    // The press on the disabled button must leave the count at 0.
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_EQ(intents_.signIns, 0);
    QTest::mouseClick(button(QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_EQ(intents_.cancels, 1);
}

TEST_F(ScreensTest, LoginWithoutABrowserOffersTheAddressToCopy) {
    const QString address = QStringLiteral("http://127.0.0.1:9298/");
    // Each round builds a new screen, so the second starts without the first one's "Address
    // copied" text.
    for (const auto& [name, theme, width] : {std::tuple{"login_no_browser", AppTheme::light(), 900},
                                             std::tuple{"login_no_browser_dark_narrow", AppTheme::dark(), 360}}) {
        SCOPED_TRACE(name);
        auto* screen = new LoginScreen(intents_);
        show(screen, theme, width);
        screen->showState({.signingIn = true, .signInAddress = address});
        EXPECT_EQ(visibleTexts(),
                  (QStringList{"Lumaris Remote", kIntroduction, "Signing in…", "Cancel",
                               "Your browser could not be opened. Open this address in a browser to sign in:", address,
                               "Copy address"}));
        expectEverythingInside();
        saveScreenshot(QString::fromLatin1(name));
        QTest::mouseClick(button(QStringLiteral("Copy address")), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
        // The clipboard outlives the round and already holds the address in the second one, so
        // there this text is what shows that the press worked.
        EXPECT_TRUE(visibleTexts().contains("Address copied"));
    }
}

TEST(GlyphIconTest, TheCopySymbolIsInTheFontsAndNotAMissingGlyphsBox) {
    LUMARIS_REQUIRE_XVFB();
    const auto picture = [](const QString& glyph) { return glyphIcon(glyph, Qt::black, 24).pixmap(24).toImage(); };
    // U+E000 is a private use code point, taken here as one that the fonts do not draw. Size and
    // colour are the same for both pictures, so equal images would mean that the copy symbol fell
    // back to the same box.
    const QImage missing = picture(QString(QChar(0xE000)));
    EXPECT_NE(picture(copyGlyph()), missing);
}

TEST_F(ScreensTest, LoginWithAnErrorAtEveryWidth) {
    const struct {
        const char* name;
        ThemeData theme;
        int width;
    } cases[] = {
        {"login_error", AppTheme::light(), 900},
        {"login_error_dark", AppTheme::dark(), 900},
        {"login_error_narrow", AppTheme::light(), 340},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* screen = new LoginScreen(intents_);
        show(screen, c.theme, c.width, 640);
        // With signingIn false the button must offer the sign-in again, below the error.
        screen->showState({.signingIn = false, .error = QStringLiteral("Google Sign-In was cancelled.")});
        EXPECT_EQ(visibleTexts(), (QStringList{"Lumaris Remote", kIntroduction, "Google Sign-In was cancelled.",
                                               "Sign in with Google"}));
        expectEverythingInside();
        saveScreenshot(QString::fromLatin1(c.name));
    }
}

TEST_F(ScreensTest, RoutesWithoutTheirScreenShowTheirTitle) {
    const std::pair<const char*, const char*> routes[] = {
        {"home", "Home"},         {"host", "Host Mode"},        {"devices", "My Devices"},
        {"settings", "Settings"}, {"remote", "Remote Session"}, {"files", "Files"},
    };
    for (const auto& [route, title] : routes) {
        show(new PendingRouteScreen(QString::fromLatin1(route)), AppTheme::light());
        EXPECT_EQ(visibleTexts(), QStringList{QString::fromLatin1(title)});
    }
    // Each round replaced the window before it, so the picture shows the last route, "Files".
    saveScreenshot(QStringLiteral("pending_route"));
}

}  // namespace
}  // namespace lumaris::app
