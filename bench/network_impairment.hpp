#pragma once

#include <QString>

namespace lumaris::bench {

// What the network of this program's own namespace does to the packets that reach it, by an
// nftables rule on its input hook. Both instances live in the namespace and meet on its own
// address, so each packet between them crosses that hook once, whichever way it goes.
class NetworkImpairment {
public:
    // Makes the namespace pass `rule` (nftables' syntax, for example "meta l4proto udp numgen
    // random mod 100 < 5 drop") while the object lives.
    explicit NetworkImpairment(const QString& rule);
    // Lets every packet through again.
    ~NetworkImpairment();

    NetworkImpairment(const NetworkImpairment&) = delete;
    NetworkImpairment& operator=(const NetworkImpairment&) = delete;

    // False when nft refused the rule.
    bool applied() const { return applied_; }

private:
    bool applied_;
};

}  // namespace lumaris::bench
