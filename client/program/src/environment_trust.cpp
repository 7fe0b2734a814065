/*
 * Extends Qt's process-wide TLS defaults with the certificates of a file named in the environment.
 */
#include "environment_trust.hpp"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtGlobal>

#include <cstdio>

namespace lumaris::program {

int trustCertificatesFromEnvironment() {
    const QString bundle = qEnvironmentVariable("SSL_CERT_FILE");
    if (bundle.isEmpty()) return 0;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(bundle, QSsl::Pem);
    if (certificates.isEmpty()) {
        std::fprintf(stderr, "SSL_CERT_FILE names no PEM certificates: %s\n", qPrintable(bundle));
        return 0;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // `configuration` is a copy: adding keeps the authorities it already has, and nothing takes
    // effect until it is set as the default again.
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return static_cast<int>(certificates.size());
}

}  // namespace lumaris::program
