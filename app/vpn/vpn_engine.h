#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"

namespace nolvara {

class Clock;

enum class VpnStatus { disconnected, connecting, connected, disconnecting };

// The bare value name ("connected"), for log lines.
[[nodiscard]] QString vpnStatusName(VpnStatus status);

// The engine's only error: one user-facing text in the current language.
class VpnException final : public Error {
public:
    explicit VpnException(QString message);
    [[nodiscard]] QString kind() const override;
};

// Runs the tunnel program, proves that the tunnel carries traffic and reports every status
// change through statusChanged (listeners get changes from the moment they connect; nothing is
// replayed).
class VpnEngine : public QObject {
    Q_OBJECT

public:
    using Progress = std::function<void()>;

    explicit VpnEngine(QObject* parent = nullptr);
    ~VpnEngine() override;

    // Brings the tunnel up with the configuration text. Completes with status connected once
    // traffic provably flows; otherwise raises VpnException and leaves the status disconnected
    // (unless a newer start or a stop took over). `expectedExits` are the addresses traffic may
    // leave from (empty: not checked). `onProgress` is called once, when probing begins.
    [[nodiscard]] virtual QCoro::Task<void> start(QString config, QSet<QString> expectedExits,
                                                  Progress onProgress) = 0;
    // Ends the tunnel; completes with status disconnected. Does nothing when disconnected.
    [[nodiscard]] virtual QCoro::Task<void> stop() = 0;
    // Removes what earlier versions left on disk.
    [[nodiscard]] virtual QCoro::Task<void> forget() = 0;
    // True when the tunnel is up and carries traffic now.
    [[nodiscard]] virtual QCoro::Task<bool> check() = 0;

    [[nodiscard]] virtual VpnStatus status() const = 0;
    // Why the last tunnel process ended, for the log.
    [[nodiscard]] virtual std::optional<QString> exitReason() const = 0;

Q_SIGNALS:
    void statusChanged(nolvara::VpnStatus status);

private:
    Q_DISABLE_COPY_MOVE(VpnEngine)
};

// The simulated engine when `demo` is on, otherwise the real one with the installed tunnel
// program, the application's data folder, the default probe and exit-address check.
[[nodiscard]] std::unique_ptr<VpnEngine> createVpnEngine(bool demo, Clock& clock);

}  // namespace nolvara
