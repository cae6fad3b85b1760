/*
 * Gives the engine's status values their log names, defines the engine's error type, and picks the
 * simulated or the process-backed engine at startup.
 */
#include "vpn/vpn_engine.h"

#include "vpn/fake_vpn_engine.h"
#include "vpn/process_vpn_engine.h"

namespace nolvara {

QString vpnStatusName(VpnStatus status) {
    switch (status) {
        case VpnStatus::disconnected:
            return QStringLiteral("disconnected");
        case VpnStatus::connecting:
            return QStringLiteral("connecting");
        case VpnStatus::connected:
            return QStringLiteral("connected");
        case VpnStatus::disconnecting:
            return QStringLiteral("disconnecting");
    }
    // Reached only for a value outside the four enumerators, and yields an empty name.
    return {};
}

VpnException::VpnException(QString message) : Error(std::move(message)) {}

QString VpnException::kind() const {
    return QStringLiteral("VpnException");
}

VpnEngine::VpnEngine(QObject* parent) : QObject(parent) {}

VpnEngine::~VpnEngine() = default;

// Demo mode never runs the tunnel program. Otherwise the process engine gets its default
// executable, data folder and probes.
std::unique_ptr<VpnEngine> createVpnEngine(bool demo, Clock& clock) {
    if (demo) {
        return std::make_unique<FakeVpnEngine>(clock);
    }
    return ProcessVpnEngine::windows(clock);
}

}  // namespace nolvara
