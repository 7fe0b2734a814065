#pragma once

#include <QProcess>

#include <memory>

namespace lumaris::app::testing {

// coturn as a STUN-only server on 127.0.0.1 and a free port, for as long as the object lives.
class CoturnStunServer {
public:
    // Nothing when turnserver is not installed or never answers.
    static std::unique_ptr<CoturnStunServer> start();
    ~CoturnStunServer();

    quint16 port() const { return port_; }

private:
    CoturnStunServer() = default;
    bool answers() const;

    QProcess process_;
    quint16 port_ = 0;
};

}  // namespace lumaris::app::testing
