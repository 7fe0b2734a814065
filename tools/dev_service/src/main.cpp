#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

#include "dev_service.hpp"
#include "http_server.hpp"

// The local double of the remote service, for tests and demos. Listens on 127.0.0.1 only and
// prints "listening on http://127.0.0.1:<port>" once it accepts requests.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumaris_dev_service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local double of the Lumaris Remote service"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption clientIdOption(QStringLiteral("google-client-id"),
                                            QStringLiteral("Client id that GET /api/config answers."),
                                            QStringLiteral("id"));
    parser.addOption(portOption);
    parser.addOption(clientIdOption);
    parser.process(application);

    bool portValid = false;
    const uint port = parser.value(portOption).toUInt(&portValid);
    if (!portValid || port > 65535) {
        std::fprintf(stderr, "lumaris_dev_service: --port must be between 0 and 65535\n");
        return 2;
    }
    lumaris::dev_service::DevServiceOptions options;
    if (parser.isSet(clientIdOption)) options.googleClientId = parser.value(clientIdOption);

    lumaris::dev_service::DevService service(std::move(options));
    lumaris::dev_service::HttpServer server(
        [&service](const lumaris::dev_service::HttpRequest& request) { return service.handle(request); });
    if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        std::fprintf(stderr, "lumaris_dev_service: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
