// Connecting on untrusted Wi-Fi, disconnecting on trusted Wi-Fi, and the automatic connection at
// start.

#include "core/app_controller.h"

namespace nolvara {

namespace {

// How often the Wi-Fi name is polled, and the bound on one reading.
constexpr Duration kWifiPeriod = std::chrono::seconds(15);
constexpr Duration kWifiReadLimit = std::chrono::seconds(15);

}  // namespace

void AppController::_startWifiWatch() {
    // The timer is dropped first, so turning both rules off or signing out stops polling.
    wifiTimer_.reset();
    if ((!state_.wifiAutoConnect && !state_.wifiTrustedOff) || state_.phase != AppPhase::signedIn) {
        return;
    }
    wifiTimer_ = clock_.periodic(kWifiPeriod, [this] { _detach(checkWifi()); });
    // Without this baseline, the first poll would see a change from absent to the current network
    // and act on it.
    if (!state_.wifiPrimed) {
        // The first reading only records the network; no rule acts on it.
        _detach([](AppController* self) -> QCoro::Task<void> {
            co_await self->refreshWifi();
            self->state_.wifiPrimed = true;
        }(this));
    }
}

QCoro::Task<void> AppController::refreshWifi() {
    std::optional<QString> name;
    // A missing reader, a failure or a timeout all give absent, the same as no Wi-Fi. notify runs
    // only when the name changed.
    if (system_.currentWifi) {
        try {
            name = co_await withTimeout(clock_, kWifiReadLimit, system_.currentWifi());
        } catch (...) {
            name.reset();
        }
    }
    if (name != state_.currentWifi) {
        state_.currentWifi = name;
        notify();
    }
}

QCoro::Task<void> AppController::checkWifi() {
    const auto before = state_.currentWifi;
    co_await refreshWifi();
    // Rules act only on a change of network. Staying on the same network never reverses a manual
    // connect or disconnect.
    if (state_.currentWifi != before) {
        co_await _applyWifi();
    }
}

QCoro::Task<void> AppController::_applyWifi() {
    auto& s = state_;
    // Nothing is done without a network name or outside the signed-in phase.
    if (!s.currentWifi || s.phase != AppPhase::signedIn) {
        co_return;
    }
    const bool trusted = s.trustedWifi.contains(*s.currentWifi);
    // Connects only when fully disconnected. A connecting or connected tunnel is left alone.
    if (!trusted && s.wifiAutoConnect && s.status == VpnStatus::disconnected) {
        log_->add(QStringLiteral("Wi-Fi: сеть не из доверенных — подключаем VPN"));
        co_await connect();
    } else if (trusted && s.wifiTrustedOff) {
        // Already down with no reconnect pending means nothing to stop.
        if (s.status == VpnStatus::disconnected && !reconnecting()) {
            co_return;
        }
        // The always-on kill switch keeps the VPN up even on a trusted network.
        if (s.killSwitch && s.killSwitchAlways) {
            log_->add(
                QStringLiteral("Wi-Fi: доверенная сеть, но включено «Без VPN — без "
                               "интернета» всегда — VPN не отключаем"));
            co_return;
        }
        log_->add(QStringLiteral("Wi-Fi: доверенная сеть — отключаем VPN"));
        co_await disconnect();
    }
}

QCoro::Task<void> AppController::setWifiAutoConnect(bool on) {
    state_.wifiAutoConnect = on;
    co_await _writeBool(QStringLiteral("wifi_auto_connect"), on);
    notify();
    // The watch is restarted so that it runs exactly when one of the rules is on. The rules are
    // applied at once only when a rule is turned on.
    _startWifiWatch();
    if (on) {
        co_await _applyWifi();
    }
}

QCoro::Task<void> AppController::setWifiTrustedOff(bool on) {
    state_.wifiTrustedOff = on;
    co_await _writeBool(QStringLiteral("wifi_trusted_off"), on);
    notify();
    _startWifiWatch();
    if (on) {
        co_await _applyWifi();
    }
}

QCoro::Task<void> AppController::_autoConnect(Shared<void> firstRefresh) {
    auto& s = state_;
    // Waits for the first refresh only when no config is loaded yet.
    if (!s.config) {
        co_await firstRefresh.whenDone();
    }
    if (system_.wifiRulesSupported && system_.wifiRulesSupported() && s.wifiTrustedOff) {
        co_await refreshWifi();
        if (s.currentWifi && s.trustedWifi.contains(*s.currentWifi)) {
            log_->add(QStringLiteral("Wi-Fi: доверенная сеть — не подключаемся при запуске"));
            // On a trusted network at start, a block carried over from before is lifted, unless
            // the kill switch is set to always.
            if (s.blockCarriedOver && !s.killSwitchAlways) {
                s.blockCarriedOver = false;
                co_await _disableKillSwitch();
                notify();
            }
            co_return;
        }
    }
    // Connects only when both the app state and the engine report disconnected. If the attempt
    // leaves it disconnected without a user stop, one reconnect is scheduled.
    if (s.status == VpnStatus::disconnected && engine_->status() == VpnStatus::disconnected) {
        co_await connect();
        if (s.status == VpnStatus::disconnected && !s.userStopped && !reconnecting()) {
            _scheduleReconnect();
            notify();
        }
    }
}

}  // namespace nolvara
