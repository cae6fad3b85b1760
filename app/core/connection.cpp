// Bringing the tunnel up and down: transport order, back-off, attempts with fallback.

#include "core/app_controller.h"
#include "vpn/addresses.h"

namespace nolvara {

// Gives no node until settings have arrived; after that the choice of node by the stored id is
// left to the settings object.
std::optional<NodeConfig> AppController::node() const {
    if (!state_.config) {
        return std::nullopt;
    }
    return state_.config->node(state_.nodeId);
}

// XHTTP counts as usable only when settings exist, their xhttp entry is set and an XHTTP server is
// known. Failing any of the three keeps it out of the transport order.
bool AppController::xhttpAvailable() const {
    return state_.config && state_.config->xhttp && xhttpServer_;
}

// An explicit protocol choice wins. In automatic mode the transport text of the current profile is
// parsed, and without a profile the result stays automatic.
VpnProtocol AppController::effectiveProtocol() const {
    if (state_.protocol != VpnProtocol::automatic) {
        return state_.protocol;
    }
    const auto current = profile();
    return current ? parseVpnProtocol(current->transport) : VpnProtocol::automatic;
}

// Reality back-off is kept per node host. XHTTP back-off is kept per XHTTP server host, or under
// an empty host when there is no server, so every node shares one XHTTP entry.
QString AppController::_backoffKey(Transport transport, const NodeConfig& node) const {
    if (transport == Transport::reality) {
        return QStringLiteral("reality ") + node.host;
    }
    return QStringLiteral("xhttp ") + (xhttpServer_ ? xhttpServer_->host : QString());
}

// Builds the list of transports to try, first to last. Back-off only reorders the list and never
// drops an entry. Example: in automatic mode with XHTTP usable, the base list is [reality, xhttp].
// If the reality key for this node is backed off until a later time, the result is [xhttp,
// reality].
QList<Transport> AppController::_transportOrder(const NodeConfig& node) const {
    QList<Transport> base;
    switch (effectiveProtocol()) {
        case VpnProtocol::xhttp:
            base = {xhttpAvailable() ? Transport::xhttp : Transport::reality};
            break;
        case VpnProtocol::reality:
            base = {Transport::reality};
            break;
        case VpnProtocol::automatic:
            base = xhttpAvailable() ? QList<Transport>{Transport::reality, Transport::xhttp}
                                    : QList<Transport>{Transport::reality};
            break;
    }
    // Only on a reconnect attempt does the transport that last worked move to the front, and only
    // if the chosen protocol allows it.
    if (state_.reconnectAttempt > 0 && state_.lastGoodTransport &&
        base.contains(*state_.lastGoodTransport)) {
        base.removeAll(*state_.lastGoodTransport);
        base.prepend(*state_.lastGoodTransport);
    }
    const QDateTime now = clock_.now();
    QList<Transport> ready;
    QList<Transport> waiting;
    for (Transport t : base) {
        const auto it = state_.backoff.find(_backoffKey(t, node));
        // A back-off whose end equals now already counts as over.
        if (it != state_.backoff.end() && it->second.until > now) {
            waiting.append(t);
        } else {
            ready.append(t);
        }
    }
    // Both groups keep their base order, so back-off never swaps two ready transports.
    return ready + waiting;
}

// Does nothing when the probe reports no network, so an outage does not count against a transport.
// The delay doubles with each consecutive failure and is capped: 0 earlier fails gives 1 min, then
// 2, 4, 8, 16, and from 5 fails on min(30, 32) = 30. Clamping the shift at 5 keeps it from growing
// with the count.
QCoro::Task<void> AppController::_penalize(Transport transport, NodeConfig node) {
    if (!co_await _online()) {
        co_return;
    }
    const QString key = _backoffKey(transport, node);
    const auto it = state_.backoff.find(key);
    const int fails = it == state_.backoff.end() ? 0 : it->second.fails;
    const int minutes = std::min(30, 1 << std::min(fails, 5));
    state_.backoff[key] = TransportBackoff{fails + 1, clock_.now().addSecs(minutes * 60)};
    log_->add(transportName(transport) + QStringLiteral(": не подключился ") +
              QString::number(fails + 1) + QStringLiteral(" раз подряд — пробуем последним ") +
              QString::number(minutes) + QStringLiteral(" мин"));
    co_await _saveBackoff();
}

// Writes to storage only when an entry actually existed and was removed.
QCoro::Task<void> AppController::_forgive(Transport transport, NodeConfig node) {
    if (state_.backoff.erase(_backoffKey(transport, node)) > 0) {
        co_await _saveBackoff();
    }
}

// Saves the whole back-off table as one JSON object under "transport_backoff". Each key maps to
// its fail count and its UTC end time with milliseconds.
QCoro::Task<void> AppController::_saveBackoff() {
    Json doc = Json::object();
    for (const auto& [key, entry] : state_.backoff) {
        Json value = Json::object();
        value["fails"] = entry.fails;
        value["until"] = entry.until.toUTC().toString(Qt::ISODateWithMs).toStdString();
        doc[key.toStdString()] = value;
    }
    co_await _write(QStringLiteral("transport_backoff"), QString::fromStdString(doc.dump()));
}

// Without a server or without the kill switch, the server is returned unchanged, and that may be
// empty. With the kill switch on, the address comes from the table filled by _resolveServers. The
// first IPv4 address is preferred, then the first address of any kind, and the host is left as is
// if nothing was resolved.
std::optional<XhttpServer> AppController::_xhttpTarget() const {
    if (!xhttpServer_ || !_killSwitchOn()) {
        return xhttpServer_;
    }
    QStringList addresses;
    if (const auto it = state_.serverIps.find(xhttpServer_->host); it != state_.serverIps.end()) {
        addresses = it->second;
    }
    for (const auto& address : addresses) {
        if (isIPv4(address)) {
            return xhttpServer_->withAddress(address);
        }
    }
    if (!addresses.isEmpty()) {
        return xhttpServer_->withAddress(addresses.first());
    }
    return xhttpServer_;
}

QSet<QString> AppController::_exitIps(Transport transport, const NodeConfig& node,
                                      const SplitTunnel& split) const {
    if (transport == Transport::reality && isIPv4(node.host) &&
        !ipInAny(QStringLiteral("1.1.1.1"), split.ips)) {
        return {node.host};
    }
    return {};
}

// Runs only with the kill switch on, settings present and a resolver available. It collects node
// hosts and the XHTTP host, drops empty names, IP literals and duplicates, and updates the stored
// address table.
QCoro::Task<void> AppController::_resolveServers() {
    if (!_killSwitchOn() || !state_.config || !system_.resolveHost) {
        co_return;
    }
    QStringList names;
    for (const auto& n : state_.config->nodes) {
        names.append(n.host);
    }
    if (state_.config->xhttp && xhttpServer_) {
        names.append(xhttpServer_->host);
    }
    QStringList wanted;
    for (const auto& name : names) {
        if (!name.isEmpty() && !isIpAddress(name) && !wanted.contains(name)) {
            wanted.append(name);
        }
    }
    // All look-ups run side by side; the table is updated as each one ends.
    std::vector<Shared<QStringList>> lookups;
    lookups.reserve(wanted.size());
    for (const auto& name : wanted) {
        lookups.push_back(Shared<QStringList>::run(system_.resolveHost(name)));
    }
    bool changedTable = false;
    // Results are awaited in list order, yet all look-ups were already started above.
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        QStringList found;
        // A failed look-up is treated like an empty answer.
        try {
            co_await lookups[i].whenDone();
            found = co_await lookups[i];
        } catch (...) {
            found.clear();
        }
        // An empty or failed answer keeps the addresses stored earlier for that host.
        if (!found.isEmpty()) {
            auto& stored = state_.serverIps[wanted[i]];
            if (stored != found) {
                stored = found;
                changedTable = true;
            }
        }
    }
    // Storage is written only when at least one host's list changed.
    if (changedTable) {
        Json doc = Json::object();
        for (const auto& [host, list] : state_.serverIps) {
            Json array = Json::array();
            for (const auto& address : list) {
                array.push_back(address.toStdString());
            }
            doc[host.toStdString()] = array;
        }
        co_await _write(QStringLiteral("server_ips"), QString::fromStdString(doc.dump()));
    }
}

// Reports online when no probe exists, when it throws, or when it does not answer within 3 s. So
// only an explicit "offline" answer counts as offline.
QCoro::Task<bool> AppController::_online() {
    if (!system_.online) {
        co_return true;
    }
    bool result = true;
    try {
        result = co_await withTimeout(clock_, std::chrono::seconds(3), system_.online());
    } catch (...) {
        result = true;
    }
    co_return result;
}

// Builds the log line for one attempt. XHTTP names the route instead of the node id, and the
// split-tunnel and only-apps settings appear as counts, never as contents.
QString AppController::_attemptLine(Transport transport, const NodeConfig& node,
                                    const SplitTunnel& split) const {
    QString line = QStringLiteral("подключение: ") + transportName(transport) +
                   QStringLiteral(", сервер ") +
                   (transport == Transport::xhttp ? QStringLiteral("через Cloudflare") : node.id);
    if (!split.isEmpty()) {
        line += QStringLiteral(", мимо VPN: ") + QString::number(split.domains.size()) +
                QStringLiteral(" сайтов, ") + QString::number(split.ips.size()) +
                QStringLiteral(" подсетей, ") + QString::number(split.apps.size()) +
                QStringLiteral(" приложений");
    }
    if (onlyAppsActive()) {
        line += QStringLiteral(", только ") + QString::number(state_.onlyApps.size()) +
                QStringLiteral(" прил. через VPN");
    }
    if (!state_.lanAccess) {
        line += QStringLiteral(", без локальной сети");
    }
    return line;
}

// Public entry point for connecting; it returns at once while a connection is busy or up. It
// cancels a pending reconnect and resets the attempt counter, so a manual connect counts as a
// first attempt. The captured generation lets the steps after each await notice a disconnect,
// which raises it.
QCoro::Task<void> AppController::connect() {
    auto& s = state_;
    if (s.status == VpnStatus::connecting || s.status == VpnStatus::disconnecting ||
        s.status == VpnStatus::connected) {
        co_return;
    }
    _replaceTimer(reconnectTimer_, nullptr);
    s.reconnectAttempt = 0;
    s.userStopped = false;
    const int generation = s.generation;
    s.lastError.reset();
    s.status = VpnStatus::connecting;
    s.connectStep = ConnectStep::protecting;
    notify();
    s.blockCarriedOver = false;

    if (_killSwitchOn()) {
        const bool alreadyBlocked = s.blockActive;
        // self and the flag are parameters, not captures, so they are copied into the coroutine
        // frame. A capture would vanish with the temporary lambda object.
        auto preparation = [](AppController* self, bool skipResolve) -> QCoro::Task<void> {
            if (!skipResolve) {
                co_await self->_resolveServers();
            }
            (void)co_await self->_enableKillSwitch();
        };
        // Kept in protecting_ so that disconnect can wait for these firewall steps. When a block
        // is already active, resolving is skipped.
        auto running = Shared<void>::run(preparation(this, alreadyBlocked));
        protecting_ = running;
        std::exception_ptr failure;
        try {
            co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared on success and on failure alike, before any rethrow, so protecting_ never points
        // at a finished preparation.
        protecting_.reset();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    // A disconnect that arrived during the firewall preparation ends the connect here.
    if (s.userStopped || s.generation != generation) {
        co_return;
    }
    // starting=true skips the busy check in _connect, because the status is already connecting.
    co_await _connect(true);
}

// Tries each transport in turn until one comes up. Internal calls pass starting=false and are
// ignored while a connection is busy or up.
QCoro::Task<void> AppController::_connect(bool starting) {
    auto& s = state_;
    if (!starting && (s.status == VpnStatus::connecting || s.status == VpnStatus::disconnecting ||
                      s.status == VpnStatus::connected)) {
        co_return;
    }
    const int generation = s.generation;
    s.userStopped = false;
    s.lastError.reset();

    const auto chosen = node();
    // An access message is shown as the error but is not reported through _failed. Missing
    // settings produce one of two wordings, depending on whether the control server was
    // unreachable.
    if (!s.config || !chosen || s.accessMessage) {
        if (s.accessMessage) {
            s.lastError = s.accessMessage;
        } else if (s.serverUnreachable) {
            s.lastError = tx("Нет связи с сервером управления и нет сохранённых настроек",
                             "Cannot reach the control server and there are no saved settings");
        } else {
            s.lastError = tx("Настройки ещё не получены", "Settings have not been received yet");
        }
        if (!s.accessMessage) {
            _failed(QStringLiteral("connect"), *s.lastError);
        }
        s.status = VpnStatus::disconnected;
        s.connectStep.reset();
        s.transport.reset();
        // A false result from _settleBlock means the attempt is stale, so nothing more is
        // announced.
        const bool current = co_await _settleBlock(generation);
        if (!current) {
            co_return;
        }
        notify();
        co_return;
    }

    // These inputs are taken once, so every attempt in the loop uses the same node, order and
    // split settings.
    const NodeConfig target = *chosen;
    const auto xhttpTarget = _xhttpTarget();
    const auto order = _transportOrder(target);
    const SplitTunnel bypass = split();
    const QStringList only = onlyAppsActive() ? s.onlyApps : QStringList{};
    QString lastMessage;

    for (qsizetype i = 0; i < order.size(); ++i) {
        const Transport t = order[i];
        if (s.generation != generation) {
            co_return;
        }
        s.transport = t;
        s.lastTransport = t;
        s.status = VpnStatus::connecting;
        // The first attempt shows "connecting", and later ones show "fallback".
        s.connectStep = i == 0 ? ConnectStep::connecting : ConnectStep::fallback;
        notify();
        log_->add(_attemptLine(t, target, bypass));

        const QString text = encodeTunnelConfig(
            buildSingBoxConfig(*s.config, s.lanAccess, target, only, bypass, t, xhttpTarget));

        // The engine belongs to this controller, so the callback never outlives it.
        VpnEngine::Progress onProgress = [this, generation] {
            if (state_.generation == generation && state_.status == VpnStatus::connecting) {
                state_.connectStep = ConnectStep::checking;
                notify();
            }
        };
        auto exits = _exitIps(t, target, bypass);
        // Any error other than VpnException clears the flag and ends the whole connect, with no
        // penalty and no further transports.
        s.engineStarting = true;
        std::optional<QString> failure;
        try {
            co_await engine_->start(text, std::move(exits), std::move(onProgress));
        } catch (const VpnException& error) {
            failure = error.message();
        } catch (...) {
            s.engineStarting = false;
            throw;
        }
        s.engineStarting = false;

        if (!failure) {
            // If a disconnect raised the generation while the engine was starting, the tunnel that
            // just came up is stopped.
            if (s.generation != generation) {
                // The user gave up on this attempt while the tunnel was coming up.
                co_await engine_->stop();
                co_return;
            }
            s.connectedSince = clock_.now();
            s.status = VpnStatus::connected;
            s.connectStep.reset();
            s.blockActive = false;
            // The event depends on the attempt counter, so it has to be read before the counter is
            // reset.
            _emit(s.reconnectAttempt == 0 ? AppEvent::connected : AppEvent::restored);
            s.reconnectAttempt = 0;
            s.lastGoodTransport = t;
            log_->add(QStringLiteral("подключено: ") + transportName(t));
            _watchHealth(true);
            notify();
            // Success clears this transport's back-off for the node.
            co_await _forgive(t, target);
            if (_killSwitchOn() && s.generation == generation) {
                co_await _tunnelUp();
            }
            if (s.generation == generation && (s.serverUnreachable || s.accountLoadFailed)) {
                // The tunnel may be what makes the control server reachable.
                _detach(refresh());
            }
            co_return;
        }

        // A failure after a disconnect is not recorded or penalized.
        if (s.generation != generation) {
            co_return;
        }
        lastMessage = *failure;
        s.lastError = *failure;
        _failed(QStringLiteral("connect"), transportName(t) + QStringLiteral(": ") + *failure);
        // The back-off is applied before the next transport is tried, so it also affects the order
        // of later connects.
        co_await _penalize(t, target);
    }

    // Every transport failed, and the last message is kept in the error text.
    if (s.generation != generation) {
        co_return;
    }
    s.transport.reset();
    s.status = VpnStatus::disconnected;
    s.connectStep.reset();
    s.lastError = tx("Не удалось подключиться: ", "Could not connect: ") + lastMessage;
    const bool current = co_await _settleBlock(generation);
    if (!current) {
        co_return;
    }
    // Only automatic reconnects schedule another try; a manual connect that fails stays
    // disconnected.
    if (s.reconnectAttempt > 0) {
        _scheduleReconnect();
    }
    notify();
}

// Setting userStopped and raising the generation first makes any running connect stop at its next
// check. Both happen before anything is awaited.
QCoro::Task<void> AppController::disconnect() {
    auto& s = state_;
    s.userStopped = true;
    ++s.generation;
    _watchHealth(false);
    const bool wasUp = s.status != VpnStatus::disconnected;
    const bool wasReconnecting = reconnecting();
    _replaceTimer(reconnectTimer_, nullptr);
    // A pending reconnect may exist while the status is already disconnected, so the interface is
    // told it was dropped.
    if (wasReconnecting) {
        notify();
    }
    if (s.status != VpnStatus::disconnected) {
        s.status = VpnStatus::disconnecting;
        s.connectStep.reset();
        notify();
        // Only completion is awaited here; a failure of the preparation is left to connect to
        // rethrow.
        if (protecting_) {
            // The firewall steps of the connect must finish before ours start.
            const Shared<void> running = *protecting_;
            co_await running.whenDone();
        }
        co_await engine_->stop();
        s.status = VpnStatus::disconnected;
        s.transport.reset();
        s.connectedSince.reset();
        log_->add(QStringLiteral("отключено пользователем"));
        _emit(AppEvent::disconnected);
    }
    // With "always" kill switch the block is kept: it is switched on if a tunnel was up, and
    // otherwise the current state is only read. In every other case it is removed.
    if (firewall_->supported()) {
        if (s.killSwitch && s.killSwitchAlways) {
            bool blocked = false;
            if (wasUp) {
                blocked = co_await _enableKillSwitch();
            } else {
                blocked = co_await _killSwitchActive();
            }
            s.blockActive = blocked;
        } else {
            co_await _disableKillSwitch();
        }
        notify();
    }
}

// Any status other than disconnected, including connecting, leads to a disconnect.
QCoro::Task<void> AppController::toggle() {
    if (state_.status == VpnStatus::disconnected) {
        co_await connect();
    } else {
        co_await disconnect();
    }
}

// Choosing the same node does nothing. A new choice is stored, and a connected tunnel is rebuilt
// on it.
QCoro::Task<void> AppController::selectNode(QString id) {
    if (state_.nodeId == id) {
        co_return;
    }
    state_.nodeId = id;
    co_await _write(QStringLiteral("node_id"), id);
    notify();
    co_await _reconnectIfUp();
}

// Same flow as selectNode: no-op for an unchanged value, then store, notify and reconnect if up.
QCoro::Task<void> AppController::setProtocol(VpnProtocol protocol) {
    if (state_.protocol == protocol) {
        co_return;
    }
    state_.protocol = protocol;
    co_await _write(QStringLiteral("protocol"), vpnProtocolName(protocol));
    notify();
    co_await _reconnectIfUp();
}

// Does something only while connected. It tears down like disconnect but leaves the firewall as it
// is, writes no log line and sends no event. connect() then clears userStopped again.
QCoro::Task<void> AppController::_reconnectIfUp() {
    auto& s = state_;
    if (s.status != VpnStatus::connected) {
        co_return;
    }
    s.userStopped = true;
    ++s.generation;
    _watchHealth(false);
    s.status = VpnStatus::disconnecting;
    notify();
    co_await engine_->stop();
    s.status = VpnStatus::disconnected;
    s.transport.reset();
    s.connectedSince.reset();
    co_await connect();
}

}  // namespace nolvara
