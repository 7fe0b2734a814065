/*
 * Turns the command line into one service object reached through two listeners, plain and TLS,
 * then hands control to the Qt event loop. The order of the start matters: options are checked, a
 * new TLS identity is made and, if asked for, its certificate is written out, the service takes
 * over the options, and only then are the ports bound and the ready line printed. Both listeners
 * call the same service object, so state built up over HTTP is also seen over HTTPS. A bad port or
 * address ends with exit code 2, a failure to set up with 1.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include <cstdio>

#include "dev_service.hpp"
#include "http_server.hpp"
#include "self_signed_certificate.hpp"

// The local double of the remote service, for tests and demos. Listens on one IPv4 address
// (127.0.0.1 unless told otherwise), over HTTP and HTTPS (a certificate made at start for that
// address), and prints "listening on http://<address>:<port> and https://<address>:<port>" once it
// accepts requests.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumaris_dev_service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local double of the Lumaris Remote service"));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("IPv4 address to listen on (default 127.0.0.1)."),
                                           QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("HTTP port (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption tlsPortOption(QStringLiteral("tls-port"), QStringLiteral("HTTPS port (0: any free port)."),
                                           QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption clientIdOption(QStringLiteral("google-client-id"),
                                            QStringLiteral("Client id that GET /api/config answers."),
                                            QStringLiteral("id"));
    const QCommandLineOption certificateFileOption(
        QStringLiteral("certificate-file"),
        QStringLiteral("Writes the HTTPS certificate (PEM) there, for clients to trust, before listening."),
        QStringLiteral("path"));
    parser.addOption(addressOption);
    parser.addOption(portOption);
    parser.addOption(certificateFileOption);
    parser.addOption(tlsPortOption);
    parser.addOption(clientIdOption);
    // process() ends the program itself for --help and for unknown options, so the code below sees
    // only options that parsed.
    parser.process(application);

    bool portValid = false;
    bool tlsPortValid = false;
    // The flag is needed because toUInt answers 0 for text that is no number, and 0 is a valid
    // port here. 70000 does parse, so the range check has to stop it: the cast to quint16 further
    // down would turn it into 4464.
    const uint port = parser.value(portOption).toUInt(&portValid);
    const uint tlsPort = parser.value(tlsPortOption).toUInt(&tlsPortValid);
    if (!portValid || port > 65535 || !tlsPortValid || tlsPort > 65535) {
        std::fprintf(stderr, "lumaris_dev_service: --port and --tls-port must be between 0 and 65535\n");
        return 2;
    }
    const QHostAddress address(parser.value(addressOption));
    // Text that is no literal address gives a null QHostAddress with no IPv4 protocol, so
    // "localhost" ends here just as "::1" does.
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "lumaris_dev_service: --address must be an IPv4 address\n");
        return 2;
    }
    lumaris::dev_service::DevServiceOptions options;
    if (parser.isSet(clientIdOption)) options.googleClientId = parser.value(clientIdOption);

    const auto identity = lumaris::dev_service::makeSelfSignedIdentity(address);
    if (!identity) {
        std::fprintf(stderr, "lumaris_dev_service: %s\n", qPrintable(identity.error()));
        return 1;
    }
    // The PEM has to be in the options before they are moved into the service below.
    options.certificatePem = identity->certificate.toPem();
    if (parser.isSet(certificateFileOption)) {
        QFile certificateFile(parser.value(certificateFileOption));
        // The file closes at the end of this block, ahead of the listeners, so a client that waits
        // for the ready line can read it then. Only the certificate is written; the key stays in
        // this process.
        if (!certificateFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            certificateFile.write(options.certificatePem) != options.certificatePem.size()) {
            std::fprintf(stderr, "lumaris_dev_service: cannot write %s\n", qPrintable(certificateFile.fileName()));
            return 1;
        }
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(identity->certificate);
    tls.setPrivateKey(identity->key);
    // For a server this means that clients are not asked for a certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    // The options are moved from here and must not be read afterwards. The service is declared
    // before the servers because their handlers hold a reference to it: locals are destroyed in
    // reverse order, so it outlives both.
    lumaris::dev_service::DevService service(std::move(options));
    const auto handle = [&service](const lumaris::dev_service::HttpRequest& request) {
        return service.handle(request);
    };
    const auto upgrade = [&service](QTcpSocket* socket, const lumaris::dev_service::HttpRequest& request,
                                    QByteArray pending) {
        return service.upgrade(socket, request, std::move(pending));
    };
    lumaris::dev_service::HttpServer server(handle, upgrade);
    lumaris::dev_service::HttpServer tlsServer(handle, upgrade, tls);
    // The TLS port is tried only once the plain one is bound, and both have to succeed for the
    // program to go on.
    if (!server.listen(address, static_cast<quint16>(port)) ||
        !tlsServer.listen(address, static_cast<quint16>(tlsPort))) {
        std::fprintf(stderr, "lumaris_dev_service: cannot listen: %s\n",
                     qPrintable(server.errorString() + tlsServer.errorString()));
        return 1;
    }
    const QByteArray host = address.toString().toLatin1();
    // The ports are read back from the servers, since a requested 0 leaves the choice to the
    // system.
    std::printf("listening on http://%s:%u and https://%s:%u\n", host.constData(), static_cast<unsigned>(server.port()),
                host.constData(), static_cast<unsigned>(tlsServer.port()));
    // Output to a pipe is buffered in blocks, so without the flush a parent process waiting for
    // this line would not see it while the event loop runs.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
