/*
 * Builds the service double with a host and a viewer that trust it, and keeps the evidence when a
 * test fails. A test asks first whether a pair can run here, then makes one, and may wait until
 * the host's endpoint shows up in the double's signaling.
 */
#include "instance_pair.hpp"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrl>

#include <iostream>

#include "await_task.hpp"
#include "private_network.hpp"

namespace lumaris::program::testing {

std::expected<InstancePair, std::string> InstancePair::make(const QTemporaryDir& directory) {
    InstancePair pair;
    // Comes first: the certificate and both addresses that the instances get are the running
    // double's own.
    pair.service = app::testing::DevServiceProcess::start();
    if (!pair.service) return std::unexpected("the service double did not start");
    QFile authorities(directory.filePath(QStringLiteral("authorities.pem")));
    if (!authorities.open(QIODevice::WriteOnly)) return std::unexpected("no place for the certificate");
    authorities.write(pair.service->certificate().toPem());
    // Closing flushes the certificate to disk before an instance is given its path. The directory
    // must outlive the pair, as the variables name a file in it.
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

void keepForALook(QTemporaryDir& directory, ProgramInstance& host, ProgramInstance& viewer) {
    directory.setAutoRemove(false);
    // Needs both instances still alive, for their screens and for the logs in their homes.
    viewer.screenshot(directory.filePath(QStringLiteral("viewer-failed.png")));
    host.screenshot(directory.filePath(QStringLiteral("host-failed.png")));
    for (const auto& [name, instance] : {std::pair{"viewer", &viewer}, std::pair{"host", &host}}) {
        QFile console(directory.filePath(QStringLiteral("%1-console.txt").arg(QLatin1String(name))));
        if (console.open(QIODevice::WriteOnly)) console.write(instance->console().toUtf8());
        // The homes go with the instances; their logs stay here.
        const QDir logs(instance->logDirectory());
        for (const QString& file : logs.entryList(QDir::Files))
            QFile::copy(logs.filePath(file), directory.filePath(QLatin1String(name) + u'-' + file));
    }
    std::cerr << "screens, consoles and logs kept in " << directory.path().toStdString() << '\n';
}

std::optional<std::string> InstancePair::unavailable(std::initializer_list<const char*> tools) {
    if (!inPrivateNetwork()) return "a network namespace of its own (root) is needed";
    QTcpServer signInPort;
    // Only a probe: the listener closes when this function returns, which frees the port again.
    if (!signInPort.listen(QHostAddress::LocalHost, 9298)) return "another program holds port 9298";
    for (const char* tool : tools) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return std::string(tool) + " is needed";
    }
    return std::nullopt;
}

bool hostPublishedGameStream(app::testing::DevServiceProcess& service, std::chrono::seconds limit) {
    // Searches all the frames the double reports, joined, so an endpoint published before this
    // call counts too. The match is on exact text: a space after the colon or another port would
    // not be found.
    return app::testing::waitUntil(
        [&] { return service.signalingFrames().join(u'\n').contains(QStringLiteral("\"gamestream_port\":47989")); },
        limit);
}

}  // namespace lumaris::program::testing
