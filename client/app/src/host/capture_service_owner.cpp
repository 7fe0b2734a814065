/*
 * Decides whether the listener on a loopback port belongs to one given user, from the text of the
 * kernel's TCP socket tables. The uids of matching rows from the IPv4 and IPv6 tables go into one
 * list, and the check passes only if that list is not empty and holds no other uid. A table that
 * cannot be opened reads as empty and adds no owners.
 */
#include "host/capture_service_owner.hpp"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace lumaris::app {
namespace {

// State column in hex: TCP_LISTEN is 10, so established connections on the same port are not
// counted.
constexpr auto kListenState = "0A";

// Local addresses whose listener takes connections to 127.0.0.1, as the tables print them:
// 0.0.0.0, 127.0.0.1, :: and ::ffff:127.0.0.1.
bool acceptsLoopback(const QByteArray& address) {
    return address == "00000000" || address == "0100007F" || address == "00000000000000000000000000000000" ||
           address == "0000000000000000FFFF00000100007F";
}

QByteArray readTable(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fields: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
void collectOwners(const QByteArray& table, quint16 port, QList<unsigned>& owners) {
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Columns are padded with runs of spaces; simplified() collapses them so the field indices
        // hold.
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 8 || fields[3] != kListenState) continue;
        const QList<QByteArray> local = fields[1].split(':');
        bool portRead = false;
        // Ports are in hex: 27183 appears as 6A2F. A failed parse yields 0, hence the separate
        // flag.
        if (local.size() != 2 || local[1].toUShort(&portRead, 16) != port || !portRead) continue;
        if (!acceptsLoopback(local[0])) continue;
        bool uidRead = false;
        const unsigned uid = fields[7].toUInt(&uidRead);
        // An unreadable uid still counts as an owner, with a value that no ordinary uid equals.
        owners.append(uidRead ? uid : ~0U);
    }
}

}  // namespace

std::expected<void, QString> verifyLoopbackListenerOwner(quint16 port, unsigned uid, const QByteArray& tcpTable,
                                                         const QByteArray& tcp6Table) {
    QList<unsigned> owners;
    collectOwners(tcpTable, port, owners);
    collectOwners(tcp6Table, port, owners);
    if (owners.isEmpty()) {
        return std::unexpected(QStringLiteral("Capture service listener not found; credentials withheld"));
    }
    for (const unsigned owner : owners) {
        if (owner != uid) {
            return std::unexpected(QStringLiteral("Capture service runs as another user; credentials withheld"));
        }
    }
    return {};
}

std::expected<void, QString> verifyCaptureServiceOwner(quint16 port) {
    return verifyLoopbackListenerOwner(port, geteuid(), readTable("/proc/net/tcp"), readTable("/proc/net/tcp6"));
}

}  // namespace lumaris::app
