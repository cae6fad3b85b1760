// When the firewall block is put in force, lifted or removed.

#include <QUrl>

#include "core/app_controller.h"
#include "vpn/addresses.h"

namespace nolvara {

namespace {

// The message shown for a firewall failure, and the log form with its detail line.
struct FirewallFailure {
    QString message;
    QString logged;
};

// Rethrows the exception to learn its type. A KillSwitchException gives its own message, with the
// detail added only to the logged form. Any other exception is shown and logged as its kind name.
FirewallFailure describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KillSwitchException& e) {
        QString logged = e.message();
        if (e.detail()) {
            logged += QStringLiteral(" (") + *e.detail() + QStringLiteral(")");
        }
        return {e.message(), logged};
    } catch (...) {
        const QString kind = kindName(error);
        return {kind, kind};
    }
}

}  // namespace

// The user's setting counts only where the firewall can enforce it.
bool AppController::_killSwitchOn() const {
    return state_.killSwitch && firewall_->supported();
}

// Collects every host the block must leave reachable: node hosts, the API host, the fallback IP
// and the xhttp server.
QStringList AppController::_killSwitchServers() const {
    QStringList names;
    if (state_.config) {
        for (const auto& n : state_.config->nodes) {
            names.append(n.host);
        }
    }
    const QString apiHost = QUrl(apiBaseUrl_).host();
    if (!apiHost.isEmpty()) {
        names.append(apiHost);
    }
    if (const auto ip = api_->fallbackIp(); ip && !ip->isEmpty()) {
        names.append(*ip);
    }
    if (xhttpAvailable()) {
        names.append(xhttpServer_->host);
    }
    QStringList result;
    auto add = [&result](const QString& address) {
        if (!result.contains(address)) {
            result.append(address);
        }
    };
    for (const auto& raw : names) {
        const QString name = raw.trimmed();
        if (isIpAddress(name)) {
            add(name);
        } else if (const auto it = state_.serverIps.find(name); it != state_.serverIps.end()) {
            for (const auto& address : it->second) {
                add(address);
            }
        }
    }
    return result;
}

QCoro::Task<bool> AppController::_enableKillSwitch() {
    // The error is captured so that one path after the try handles logging and state for every
    // exception type.
    std::exception_ptr failure;
    try {
        co_await firewall_->enable(state_.lanAccess, _killSwitchServers());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        state_.killSwitchError.reset();
        log_->add(QStringLiteral("защита «без VPN — без интернета» включена"));
        co_return true;
    }
    const auto f = describeFailure(failure);
    // A failed enable sets both lastError and killSwitchError, while success clears only
    // killSwitchError.
    state_.lastError = f.message;
    state_.killSwitchError = f.message;
    log_->add(QStringLiteral("защита не включилась: ") + f.logged);
    co_return false;
}

QCoro::Task<void> AppController::_disableKillSwitch() {
    // blockActive drops before the firewall call, so it is false even when disabling fails.
    state_.blockActive = false;
    std::exception_ptr failure;
    try {
        // Disable is attempted, and logged, only when a block is actually in force.
        if (co_await firewall_->active()) {
            co_await firewall_->disable();
            log_->add(QStringLiteral("защита «без VPN — без интернета» выключена"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto f = describeFailure(failure);
        state_.lastError = f.message;
        log_->add(QStringLiteral("защита не выключилась: ") + f.logged);
    }
}

QCoro::Task<void> AppController::_tunnelUp() {
    std::exception_ptr failure;
    try {
        co_await firewall_->tunnelUp();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failure here is only logged. The block stays, and traffic outside the tunnel is cut
        // until the next reconnect.
        log_->add(QStringLiteral("защита: запреты не сняты (") + describeFailure(failure).message +
                  QStringLiteral(") — мимо VPN не работает до переподключения"));
    }
}

QCoro::Task<bool> AppController::_settleBlock(int generation) {
    if (!_killSwitchOn()) {
        state_.blockActive = false;
        co_return true;
    }
    const bool active = co_await _killSwitchActive();
    // false means another connect or disconnect started during the wait, and blockActive is left
    // for that one to set.
    if (state_.generation != generation) {
        co_return false;
    }
    state_.blockActive = active;
    co_return true;
}

QCoro::Task<bool> AppController::_killSwitchActive() {
    std::exception_ptr failure;
    bool active = false;
    try {
        active = co_await firewall_->active();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed query is logged and treated as no block in force.
    if (failure) {
        log_->add(QStringLiteral("проверка защиты: ") + kindName(failure) + QStringLiteral(": ") +
                  describe(failure));
        co_return false;
    }
    co_return active;
}

QCoro::Task<void> AppController::liftBlock() {
    co_await disconnect();
    if (firewall_->supported()) {
        co_await _disableKillSwitch();
        notify();
    }
}

QCoro::Task<void> AppController::setKillSwitch(bool on) {
    if (!firewall_->supported()) {
        co_return;
    }
    auto& s = state_;
    s.killSwitch = on;
    co_await _writeBool(QStringLiteral("kill_switch"), on);
    s.lastError.reset();
    // There are three cases. If the user has not stopped the VPN, the block goes up now and
    // tunnelUp runs if already connected. If the user stopped it and killSwitchAlways is set, the
    // block goes up while disconnected. Turning the switch off removes the block.
    if (on && !s.userStopped) {
        co_await _resolveServers();
        (void)co_await _enableKillSwitch();
        if (s.status == VpnStatus::connected) {
            co_await _tunnelUp();
        }
    } else if (on && s.killSwitchAlways) {
        co_await _resolveServers();
        s.blockActive = co_await _enableKillSwitch();
    } else if (!on) {
        s.killSwitchError.reset();
        co_await _disableKillSwitch();
    }
    notify();
}

QCoro::Task<void> AppController::setKillSwitchAlways(bool on) {
    auto& s = state_;
    s.killSwitchAlways = on;
    co_await _writeBool(QStringLiteral("kill_switch_always"), on);
    if (_killSwitchOn() && s.userStopped && s.status == VpnStatus::disconnected) {
        if (on) {
            s.blockActive = co_await _enableKillSwitch();
        } else {
            co_await _disableKillSwitch();
        }
    }
    notify();
}

QCoro::Task<void> AppController::setLanAccess(bool on) {
    auto& s = state_;
    // An unchanged value returns early, avoiding a needless reconnect.
    if (on == s.lanAccess) {
        co_return;
    }
    s.lanAccess = on;
    co_await _writeBool(QStringLiteral("lan_access"), on);
    notify();
    // A live tunnel is reconnected to pick up the new setting. Otherwise a block in force is
    // re-enabled so that it follows lanAccess.
    if (s.status == VpnStatus::connected) {
        co_await _reconnectIfUp();
    } else if (firewall_->supported() && co_await _killSwitchActive()) {
        (void)co_await _enableKillSwitch();
    }
}

QCoro::Task<void> AppController::_startupKillSwitch() {
    auto& s = state_;
    const bool signedIn = s.phase == AppPhase::signedIn;
    bool leftover = false;
    // leftover is a block still in force from an earlier run, checked only while disconnected.
    if (firewall_->supported() && s.status == VpnStatus::disconnected) {
        leftover = co_await _killSwitchActive();
    }
    // The cases are tried in order. An always-on block is applied first, resolving servers only
    // when no block is in force yet. A leftover block is kept if autoConnect will bring the tunnel
    // up. Any other leftover block is removed.
    if (s.killSwitch && s.killSwitchAlways && signedIn && s.status == VpnStatus::disconnected) {
        if (!leftover) {
            co_await _resolveServers();
        }
        s.blockActive = co_await _enableKillSwitch();
        notify();
    } else if (leftover && s.killSwitch && s.autoConnect && signedIn) {
        s.blockCarriedOver = true;
        s.blockActive = true;
        log_->add(QStringLiteral(
            "защита «без VPN — без интернета» осталась с прошлого запуска — VPN подключится сам"));
        notify();
    } else if (leftover) {
        log_->add(
            QStringLiteral("защита «без VPN — без интернета» осталась с прошлого запуска — "
                           "снята: VPN сам не подключается"));
        co_await _disableKillSwitch();
        notify();
    }
}

}  // namespace nolvara
