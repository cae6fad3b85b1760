#pragma once

#include <QStringList>
#include <QUrl>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "vpn/tunnel_probe.h"
#include "vpn/vpn_engine.h"

namespace nolvara {

using ExitAddressFunction = std::function<QCoro::Task<std::optional<QString>>()>;

// What a ProcessVpnEngine is pointed at and how long it waits; the defaults are the product's.
struct ProcessVpnEngineOptions {
    QUrl probeUrl = defaultProbeUrl();
    // Empty: exitAddress() against the public trace page.
    ExitAddressFunction exitAddress;
    // Time the tunnel program gets to come up (or die) before it is probed.
    Duration settleDelay = std::chrono::milliseconds(1500);
    // How long a kill waits for the process to end before giving up on it.
    Duration killLimit = std::chrono::seconds(5);
    Duration probeStepLimit = kProbeStepLimit;
};

// The real engine: runs the tunnel program as a child process fed with the configuration on
// standard input, probes the tunnel and turns the program's error lines into messages.
class ProcessVpnEngine final : public VpnEngine {
    Q_OBJECT

public:
    // Output lines kept for error messages and exit reasons.
    static constexpr int kOutputLines = 20;

    ProcessVpnEngine(Clock& clock, QString executable, QString dataDirectory,
                     ProcessVpnEngineOptions options = {});
    ~ProcessVpnEngine() override;

    // The installed tunnel program next to the host program, the application's data folder and
    // the default probes.
    [[nodiscard]] static std::unique_ptr<ProcessVpnEngine> windows(Clock& clock);
    [[nodiscard]] static QString defaultExecutable();

    [[nodiscard]] QCoro::Task<void> start(QString config, QSet<QString> expectedExits,
                                          Progress onProgress) override;
    [[nodiscard]] QCoro::Task<void> stop() override;
    [[nodiscard]] QCoro::Task<void> forget() override;
    [[nodiscard]] QCoro::Task<bool> check() override;
    [[nodiscard]] VpnStatus status() const override { return status_; }
    [[nodiscard]] std::optional<QString> exitReason() const override { return exitReason_; }

    [[nodiscard]] const QString& executable() const { return executable_; }
    [[nodiscard]] const QString& dataDirectory() const { return dataDirectory_; }
    // The most recent output lines of the tunnel program, oldest first.
    [[nodiscard]] const QStringList& outputLines() const { return lines_; }

private:
    struct Run;

    Clock& clock_;
    QString executable_;
    QString dataDirectory_;
    ProcessVpnEngineOptions options_;
    VpnStatus status_ = VpnStatus::disconnected;
    std::shared_ptr<Run> current_;
    // Every process started and not yet ended, so that none outlives the engine.
    std::vector<std::weak_ptr<Run>> live_;
    QStringList lines_;
    quint64 generation_ = 0;
    std::optional<QString> exitReason_;

    [[nodiscard]] QCoro::Task<std::shared_ptr<Run>> _launch();
    void _onOutput(Run& run, bool standardError);
    void _onExit(const std::shared_ptr<Run>& run, int exitCode);
    void _append(const QString& line);
    [[nodiscard]] QCoro::Task<void> _kill(std::shared_ptr<Run> run);
    [[nodiscard]] std::optional<QString> _lastError() const;
    [[nodiscard]] QString _exitError() const;
    void _set(VpnStatus status);
};

}  // namespace nolvara
