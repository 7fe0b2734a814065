#include "instance_pair.hpp"

#include <QFile>
#include <QProcessEnvironment>
#include <QUrl>

namespace lumaris::program::testing {

std::expected<InstancePair, std::string> InstancePair::make(const QTemporaryDir& directory) {
    InstancePair pair;
    pair.service = app::testing::DevServiceProcess::start();
    if (!pair.service) return std::unexpected("the service double did not start");
    QFile authorities(directory.filePath(QStringLiteral("authorities.pem")));
    if (!authorities.open(QIODevice::WriteOnly)) return std::unexpected("no place for the certificate");
    authorities.write(pair.service->certificate().toPem());
    authorities.close();
    QProcessEnvironment trust;
    trust.insert(QStringLiteral("SSL_CERT_FILE"), authorities.fileName());
    trust.insert(QStringLiteral("CURL_CA_BUNDLE"), authorities.fileName());
    const QString serviceUrl = pair.service->tlsBaseUrl();
    const QString authorizationHost = QUrl(pair.service->baseUrl()).authority();
    pair.host = std::make_unique<ProgramInstance>(QStringLiteral("host"), serviceUrl, authorizationHost, trust);
    pair.viewer = std::make_unique<ProgramInstance>(QStringLiteral("viewer"), serviceUrl, authorizationHost, trust);
    return pair;
}

}  // namespace lumaris::program::testing
