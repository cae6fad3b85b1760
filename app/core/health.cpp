// Noticing a dead tunnel and reconnecting on our own.

#include "core/app_controller.h"

namespace nolvara {

void AppController::_watchHealth(bool on) {
    healthTimer_.reset();
    if (on) {
        // The timer is reset first so that turning checks on twice never leaves two periodic
        // checks running. Each tick starts a detached checkHealth.
        healthTimer_ = clock_.periodic(kHealthPeriod, [this] { _detach(checkHealth()); });
    }
}

bool AppController::reconnecting() const {
    // True only while a scheduled reconnect has not fired yet.
    return reconnectTimer_ && reconnectTimer_->pending();
}

QCoro::Task<void> AppController::checkHealth() {
    auto& s = state_;
    // healthBusy stops ticks from overlapping while a slow check or the recheck sleep is still
    // running.
    if (s.healthBusy || s.status != VpnStatus::connected) {
        co_return;
    }
    const int generation = s.generation;
    s.healthBusy = true;
    // Clears healthBusy when the coroutine frame ends, on every co_return as well as at the normal
    // end.
    struct Release {
        AppController* self;
        ~Release() { self->state_.healthBusy = false; }
    } release{this};

    int failures = 0;
    // The tunnel is declared dead only after two failed checks kHealthRecheck apart, both made
    // while the network is up. One good check, or no network, ends the run. The generation check
    // catches a reconnect or disconnect that happened during a suspension.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass > 0) {
            co_await clock_.sleep(kHealthRecheck);
        }
        if (s.generation != generation || s.status != VpnStatus::connected) {
            co_return;
        }
        if (co_await engine_->check()) {
            co_return;
        }
        if (!co_await _online()) {
            // No network at all is not the tunnel's fault.
            co_return;
        }
        ++failures;
    }
    if (failures == 2 && s.generation == generation && s.status == VpnStatus::connected) {
        co_await _tunnelDead();
    }
}

QCoro::Task<void> AppController::_tunnelDead() {
    auto& s = state_;
    // Captured before the state is cleared below, because transport is reset and the penalty needs
    // the pair that failed.
    const auto lost = s.transport;
    const auto lostNode = node();
    _watchHealth(false);
    _failed(QStringLiteral("tunnel"),
            (lost ? transportName(*lost) : QString()) + QStringLiteral(": туннель не отвечает"));
    if (lost && lostNode) {
        co_await _penalize(*lost, *lostNode);
    }
    s.status = VpnStatus::disconnected;
    s.transport.reset();
    s.connectedSince.reset();
    // The block goes up before the engine stops, so no traffic escapes between the dead tunnel and
    // the firewall.
    s.blockActive = _killSwitchOn();
    if (s.blockActive) {
        (void)co_await _enableKillSwitch();
    }
    _emit(AppEvent::dropped);
    notify();
    co_await engine_->stop();
    _scheduleReconnect();
    notify();
}

void AppController::_onEngine(VpnStatus status) {
    auto& s = state_;
    // Adopts the tunnel only when no start is in progress and the engine itself reports connected,
    // so a stale event cannot flip the state.
    if (status == VpnStatus::connected && s.status == VpnStatus::disconnected &&
        !s.engineStarting && engine_->status() == VpnStatus::connected) {
        // A tunnel we did not start in this run, or one that outlived our view of it: adopt it.
        s.status = VpnStatus::connected;
        if (!s.connectedSince) {
            s.connectedSince = clock_.now();
        }
        s.userStopped = false;
        _watchHealth(true);
        notify();
        return;
    }
    // Only a disconnect is handled here, and one that arrives while connecting is left alone.
    if (status != VpnStatus::disconnected || s.status == VpnStatus::connecting) {
        return;
    }
    const bool dropped = s.status == VpnStatus::connected;
    s.status = VpnStatus::disconnected;
    _watchHealth(false);
    if (dropped) {
        QString detail = (s.transport ? transportName(*s.transport) : QString()) +
                         QStringLiteral(": туннель оборвался");
        if (const auto reason = engine_->exitReason()) {
            detail += QStringLiteral(" (") + *reason + QStringLiteral(")");
        }
        _failed(QStringLiteral("tunnel"), detail);
        // A stop the user asked for does not raise the block. The enable runs detached because
        // this handler is not a coroutine.
        s.blockActive = _killSwitchOn() && !s.userStopped;
        if (s.blockActive) {
            _detach([](AppController* self) -> QCoro::Task<void> {
                (void)co_await self->_enableKillSwitch();
            }(this));
        }
        _emit(AppEvent::dropped);
    }
    s.transport.reset();
    s.connectedSince.reset();
    if (dropped) {
        _scheduleReconnect();
    }
    notify();
}

void AppController::_scheduleReconnect() {
    auto& s = state_;
    if (s.userStopped || s.phase != AppPhase::signedIn || s.accessMessage) {
        return;
    }
    if (s.reconnectAttempt >= kMaxReconnects) {
        s.lastError = tx("Соединение потеряно. Проверьте интернет и подключитесь снова.",
                         "Connection lost. Check your internet and connect again.");
        log_->add(QStringLiteral("переподключение: попытки кончились"));
        _emit(AppEvent::gaveUp);
        return;
    }
    // The delay doubles with each attempt: attempts 0, 1 and 2 wait 2, 4 and 8 seconds, up to
    // kMaxReconnects attempts.
    const int delay = 2 << s.reconnectAttempt;
    ++s.reconnectAttempt;
    log_->add(QStringLiteral("переподключение через ") + QString::number(delay) +
              QStringLiteral(" с (попытка ") + QString::number(s.reconnectAttempt) +
              QStringLiteral(")"));
    _replaceTimer(reconnectTimer_, clock_.singleShot(std::chrono::seconds(delay),
                                                     [this] { _detach(_connect(false)); }));
}

}  // namespace nolvara
