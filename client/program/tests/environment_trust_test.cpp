/*
 * Checks trustCertificatesFromEnvironment() by its effect on real TLS connections: the same
 * request to a local service fails its handshake before the call and succeeds after it. The bundle
 * is named by SSL_CERT_FILE and its authorities land in Qt's default SSL configuration. Both are
 * process-wide, so the fixture undoes them after each test.
 */
#include "environment_trust.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstdlib>

#include "await_task.hpp"
#include "dev_service_process.hpp"

namespace lumaris::program {
namespace {

// The TLS handshake with the service double, whose certificate no system authority signed.
QNetworkReply::NetworkError fetchConfiguration(const QString& baseUrl) {
    // A manager of its own for each call leaves no earlier connection to reuse, so the second
    // fetch does a new handshake.
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(baseUrl + QStringLiteral("/api/config"))));
    app::testing::waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(20));
    const auto error = reply->error();
    delete reply;
    return error;
}

class EnvironmentTrustTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        QSslConfiguration::setDefaultConfiguration(original_);
    }

    // Taken when the fixture is built, before a test body can change the default.
    QSslConfiguration original_ = QSslConfiguration::defaultConfiguration();
    QTemporaryDir directory_;
};

TEST_F(EnvironmentTrustTest, AnAuthorityNamedBySslCertFileIsTrustedByEveryConnection) {
    const auto service = app::testing::DevServiceProcess::start();
    ASSERT_TRUE(service);
    ASSERT_EQ(fetchConfiguration(service->tlsBaseUrl()), QNetworkReply::SslHandshakeFailedError);

    const QString bundle = directory_.filePath(QStringLiteral("authorities.pem"));
    QFile file(bundle);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(service->certificate().toPem());
    // Closing writes the buffered PEM out before the bundle is read by its path.
    file.close();
    setenv("SSL_CERT_FILE", bundle.toLocal8Bit().constData(), 1);

    EXPECT_EQ(trustCertificatesFromEnvironment(), 1);
    EXPECT_EQ(fetchConfiguration(service->tlsBaseUrl()), QNetworkReply::NoError);
}

TEST_F(EnvironmentTrustTest, NothingIsAddedWithoutAUsableBundle) {
    const auto before = QSslConfiguration::defaultConfiguration().caCertificates().size();
    EXPECT_EQ(trustCertificatesFromEnvironment(), 0);
    const QString missing = directory_.filePath(QStringLiteral("missing.pem"));
    setenv("SSL_CERT_FILE", missing.toLocal8Bit().constData(), 1);
    EXPECT_EQ(trustCertificatesFromEnvironment(), 0);
    // The count is compared as well, since a return of 0 alone would not show that the defaults
    // stayed as they were.
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates().size(), before);
}

}  // namespace
}  // namespace lumaris::program
