#include "network_impairment.hpp"

#include <QProcess>

namespace lumaris::bench {
namespace {

// Runs `script` with nft in one go: a condition starts and ends at one moment.
bool nft(const QString& script) {
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
    if (!nft.waitForStarted()) return false;
    nft.write(script.toUtf8());
    nft.closeWriteChannel();
    return nft.waitForFinished() && nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
}

// Removes the benchmark's table, made first so that its removal cannot fail: a script does the
// same whatever came before.
const QString kNoTable = QStringLiteral(
    "table inet lumaris_bench {}\n"
    "delete table inet lumaris_bench\n");

}  // namespace

NetworkImpairment::NetworkImpairment(const QString& rule)
    : applied_(nft(kNoTable + QStringLiteral("table inet lumaris_bench {\n"
                                             "  chain input { type filter hook input priority 0; policy accept; %1; }\n"
                                             "}\n")
                                  .arg(rule))) {}

NetworkImpairment::~NetworkImpairment() {
    nft(kNoTable);
}

}  // namespace lumaris::bench
