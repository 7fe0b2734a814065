#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include "dev_service_process.hpp"
#include "program_instance.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program::testing {
namespace {

const QString kSignedIn = QStringLiteral("[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com");

// A host and a viewer: two instances of the program, each on an X server and in a home of its
// own, against one service double on loopback.
class TwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        QTcpServer signInPort;
        if (!signInPort.listen(QHostAddress::LocalHost, 9298)) GTEST_SKIP() << "another program holds port 9298";
        signInPort.close();
        for (const char* tool : {"xdotool", "curl", "xdg-open", "gst-launch-1.0"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is needed";
        }
        service_ = app::testing::DevServiceProcess::start();
        ASSERT_TRUE(service_);
        // Signaling over TLS, as the GameStream path needs; the instances and the stand-in browser
        // trust the double's own certificate.
        QFile authorities(directory_.filePath(QStringLiteral("authorities.pem")));
        ASSERT_TRUE(authorities.open(QIODevice::WriteOnly));
        authorities.write(service_->certificate().toPem());
        authorities.close();
        QProcessEnvironment trust;
        trust.insert(QStringLiteral("SSL_CERT_FILE"), authorities.fileName());
        trust.insert(QStringLiteral("CURL_CA_BUNDLE"), authorities.fileName());
        const QString authorizationHost = QUrl(service_->baseUrl()).authority();
        host_ =
            std::make_unique<ProgramInstance>(QStringLiteral("host"), service_->tlsBaseUrl(), authorizationHost, trust);
        viewer_ = std::make_unique<ProgramInstance>(QStringLiteral("viewer"), service_->tlsBaseUrl(), authorizationHost,
                                                    trust);
    }

    // Signs in as a person does: the login screen's focused button, then the stand-in browser.
    // One at a time: the sign-in listener's port is fixed.
    static void signIn(ProgramInstance& instance) {
        ASSERT_TRUE(instance.start());
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> /login ("))) << instance.console().toStdString();
        const auto window = instance.mainWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(instance.key(QStringLiteral("space")));
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> / (authenticated on login)")))
            << instance.console().toStdString();
        // Always-on hosting starts with the sign-in; an instance that ended while its start still
        // waited for the native host would leave that work unfinished.
        ASSERT_TRUE(instance.printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
            << instance.console().toStdString();
    }

    QTemporaryDir directory_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
};

TEST_F(TwoInstancesTest, BothSignInWithTheSameAccountAndEndCleanly) {
    ASSERT_NO_FATAL_FAILURE(signIn(*host_));
    ASSERT_NO_FATAL_FAILURE(signIn(*viewer_));

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    EXPECT_TRUE(host_->logRecords().contains(kSignedIn));
    EXPECT_TRUE(viewer_->logRecords().contains(kSignedIn));
}

}  // namespace
}  // namespace lumaris::program::testing
