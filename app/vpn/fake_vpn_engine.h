#pragma once

#include <QStringList>

#include "base/clock.h"
#include "vpn/vpn_engine.h"

namespace nolvara {

// The simulated tunnel of the demo build: connects after a short pause, never fails, and keeps
// what it was given so that tests and the demo can look at it.
class FakeVpnEngine final : public VpnEngine {
    Q_OBJECT

public:
    explicit FakeVpnEngine(Clock& clock);
    ~FakeVpnEngine() override;

    [[nodiscard]] QCoro::Task<void> start(QString config, QSet<QString> expectedExits,
                                          Progress onProgress) override;
    [[nodiscard]] QCoro::Task<void> stop() override;
    [[nodiscard]] QCoro::Task<void> forget() override;
    [[nodiscard]] QCoro::Task<bool> check() override;
    [[nodiscard]] VpnStatus status() const override { return status_; }
    [[nodiscard]] std::optional<QString> exitReason() const override { return std::nullopt; }

    // Every configuration text passed to start, oldest first.
    [[nodiscard]] const QStringList& configs() const { return configs_; }
    [[nodiscard]] int checkCount() const { return checks_; }

private:
    Clock& clock_;
    VpnStatus status_ = VpnStatus::disconnected;
    QStringList configs_;
    int checks_ = 0;

    // Unlike the real engine, every status set is broadcast, also an unchanged one.
    void _set(VpnStatus status);
};

}  // namespace nolvara
