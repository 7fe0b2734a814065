#include "network_impairment.hpp"

#include <QProcess>
#include <QStringList>

namespace lumaris::bench {
namespace {

const QString kTable = QStringLiteral("lumaris_bench");

bool nft(const QString& command) {
    return QProcess::execute(QStringLiteral("nft"), {command}) == 0;
}

}  // namespace

bool NetworkImpairment::apply(const QString& rule) {
    return nft(QStringLiteral("add table inet %1").arg(kTable)) &&
           nft(QStringLiteral("add chain inet %1 input { type filter hook input priority 0; policy accept; }")
                   .arg(kTable)) &&
           nft(QStringLiteral("flush chain inet %1 input").arg(kTable)) &&
           nft(QStringLiteral("add rule inet %1 input %2").arg(kTable, rule));
}

bool NetworkImpairment::clear() {
    return nft(QStringLiteral("add table inet %1").arg(kTable)) &&
           nft(QStringLiteral("delete table inet %1").arg(kTable));
}

}  // namespace lumaris::bench
