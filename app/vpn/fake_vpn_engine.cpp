/*
 * Simulates a tunnel on the injected clock. start records the configuration, reports connecting,
 * calls the progress callback, waits and reports connected. stop waits a shorter time and goes
 * back to disconnected. check only counts its calls and always succeeds.
 */
#include "vpn/fake_vpn_engine.h"

namespace nolvara {

namespace {
constexpr Duration kConnectDelay = std::chrono::milliseconds(1500);
// A third of the connect pause: 1500 ms / 3 = 500 ms.
constexpr Duration kDisconnectDelay = kConnectDelay / 3;
}  // namespace

FakeVpnEngine::FakeVpnEngine(Clock& clock) : clock_(clock) {}

FakeVpnEngine::~FakeVpnEngine() = default;

QCoro::Task<void> FakeVpnEngine::start(QString config, QSet<QString> expectedExits,
                                       Progress onProgress) {
    Q_UNUSED(expectedExits);
    configs_.append(config);
    _set(VpnStatus::connecting);
    if (onProgress) {
        onProgress();
    }
    co_await clock_.sleep(kConnectDelay);
    _set(VpnStatus::connected);
}

QCoro::Task<void> FakeVpnEngine::stop() {
    // A stop while already disconnected neither waits nor emits, so stop can be called any number
    // of times.
    if (status_ == VpnStatus::disconnected) {
        co_return;
    }
    _set(VpnStatus::disconnecting);
    co_await clock_.sleep(kDisconnectDelay);
    _set(VpnStatus::disconnected);
}

QCoro::Task<void> FakeVpnEngine::forget() {
    co_return;
}

QCoro::Task<bool> FakeVpnEngine::check() {
    ++checks_;
    co_return true;
}

void FakeVpnEngine::_set(VpnStatus status) {
    status_ = status;
    Q_EMIT statusChanged(status);
}

}  // namespace nolvara
