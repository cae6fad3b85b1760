#include "support/core_fakes.h"

#include "api/records.h"

namespace nolvara::testing_fakes {

void Gate::open() {
    open_ = true;
    auto waiters = std::exchange(waiters_, {});
    for (auto h : waiters) {
        h.resume();
    }
}

QCoro::Task<std::optional<QString>> MemoryPlatformStore::read(QString key) {
    const auto it = values.find(key);
    // A named copy: g++ 12 moves from a co_returned map element.
    std::optional<QString> value;
    if (it != values.end()) {
        value = it->second;
    }
    co_return value;
}

QCoro::Task<void> MemoryPlatformStore::write(QString key, QString value) {
    calls.append(QStringLiteral("write ") + key + QLatin1Char('=') + value);
    values[key] = value;
    co_return;
}

QCoro::Task<void> MemoryPlatformStore::deleteKey(QString key) {
    calls.append(QStringLiteral("delete ") + key);
    values.erase(key);
    co_return;
}

QCoro::Task<void> MemoryPlatformStore::deleteAll() {
    calls.append(QStringLiteral("deleteAll"));
    values.clear();
    co_return;
}

void ScriptedEngine::set(VpnStatus status) {
    status_ = status;
    Q_EMIT statusChanged(status);
}

QCoro::Task<void> ScriptedEngine::start(QString config, QSet<QString> expectedExits,
                                        Progress onProgress) {
    calls.append(QStringLiteral("start"));
    configs.append(config);
    exits.append(expectedExits);
    StartScript script;
    if (!starts.empty()) {
        script = starts.front();
        starts.pop_front();
    }
    ++running;
    set(VpnStatus::connecting);
    if (onProgress) {
        onProgress();
    }
    if (script.gate) {
        co_await script.gate->wait();
    }
    if (script.failure) {
        if (running > 0) {
            --running;
        }
        set(VpnStatus::disconnected);
        throw VpnException(*script.failure);
    }
    if (status_ == VpnStatus::disconnected) {
        // Stopped while starting: the real engine would report the stop as a failure, but a
        // late success is what the controller must cope with; keep the process up.
        ++running;
    }
    set(VpnStatus::connected);
}

QCoro::Task<void> ScriptedEngine::stop() {
    calls.append(QStringLiteral("stop"));
    running = 0;
    if (status_ != VpnStatus::disconnected) {
        set(VpnStatus::disconnected);
    }
    co_return;
}

QCoro::Task<void> ScriptedEngine::forget() {
    calls.append(QStringLiteral("forget"));
    co_return;
}

QCoro::Task<bool> ScriptedEngine::check() {
    calls.append(QStringLiteral("check"));
    if (checks.empty()) {
        co_return true;
    }
    const bool ok = checks.front();
    checks.pop_front();
    co_return ok;
}

void ScriptedEngine::die() {
    running = 0;
    set(VpnStatus::disconnected);
}

void ScriptedEngine::setRunning() {
    running = 1;
    status_ = VpnStatus::connected;
}

QCoro::Task<void> RecordingKillSwitch::enable(bool lanAccess, QStringList servers) {
    calls.append(QStringLiteral("enable lan=") + QString::number(lanAccess ? 1 : 0) +
                 QStringLiteral(" servers=") + servers.join(QLatin1Char(',')));
    if (enableGate) {
        co_await enableGate->wait();
    }
    if (enableFailure) {
        throw KillSwitchException(*enableFailure, enableFailureDetail);
    }
    rules = true;
    calls.append(QStringLiteral("enabled"));
}

QCoro::Task<void> RecordingKillSwitch::tunnelUp() {
    calls.append(QStringLiteral("tunnelUp"));
    co_return;
}

QCoro::Task<void> RecordingKillSwitch::disable() {
    calls.append(QStringLiteral("disable"));
    rules = false;
    co_return;
}

QCoro::Task<bool> RecordingKillSwitch::active() {
    calls.append(QStringLiteral("active"));
    co_return rules;
}

QCoro::Task<Activation> ScriptedApi::activate(QString code, QString, std::optional<QString>,
                                              QString, std::optional<QString> replaceDeviceId) {
    calls.append(QStringLiteral("activate"));
    if (!onActivate) {
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("no answer"));
    }
    co_return co_await onActivate(code, replaceDeviceId);
}

QCoro::Task<std::optional<VpnConfig>> ScriptedApi::config(QString token,
                                                          std::optional<QString> etag) {
    calls.append(QStringLiteral("config"));
    if (!onConfig) {
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("no answer"));
    }
    co_return co_await onConfig(token, etag);
}

QCoro::Task<AccountState> ScriptedApi::account(QString token) {
    calls.append(QStringLiteral("account"));
    if (!onAccount) {
        co_return AccountState{};
    }
    co_return co_await onAccount(token);
}

QCoro::Task<void> ScriptedApi::deleteDevice(QString, QString deviceId) {
    calls.append(QStringLiteral("deleteDevice ") + deviceId);
    co_return;
}

QCoro::Task<PairCode> ScriptedApi::pairCode(QString) {
    calls.append(QStringLiteral("pairCode"));
    co_return PairCode{};
}

QCoro::Task<void> ScriptedApi::report(QString, ProblemReport) {
    co_return;
}

QCoro::Task<UpdateCheck> ScriptedApi::updates(QString, qint64, QString) {
    co_return UpdateCheck{};
}

QCoro::Task<PingResult> ScriptedApi::ping() {
    co_return PingResult{};
}

QCoro::Task<double> ScriptedApi::speedDown(QString, SpeedProgress) {
    co_return 0.0;
}

QCoro::Task<double> ScriptedApi::speedUp(QString, SpeedProgress) {
    co_return 0.0;
}

QCoro::Task<void> ScriptedApi::download(QString, QString, DownloadProgress) {
    co_return;
}

SystemServices FakeSystem::services() {
    SystemServices s;
    s.detectCountry = [this]() -> QCoro::Task<std::optional<QString>> {
        co_return detectedCountry;
    };
    s._systemLanguage = [] { return QStringLiteral("ru"); };
    s.wifiRulesSupported = [this] { return wifiSupported; };
    s.currentWifi = [this]() -> QCoro::Task<std::optional<QString>> { co_return wifi; };
    s.initialLink = [this]() -> QCoro::Task<std::optional<QString>> { co_return link; };
    s.resolveHost = [this](QString host) -> QCoro::Task<QStringList> {
        resolved.append(host);
        const auto it = hosts.find(host);
        co_return it == hosts.end() ? QStringList{} : it->second;
    };
    s.online = [this]() -> QCoro::Task<bool> { co_return online; };
    return s;
}

VpnConfig makeConfig(const QStringList& hosts, bool xhttp, const QString& version) {
    Json doc = Json::object();
    doc["version"] = version.toStdString();
    doc["device"] = {{"vless_uuid", "0c6f5d4e-1111-2222-3333-444455556666"},
                     {"dns", Json::array({"1.1.1.1"})}};
    Json nodes = Json::array();
    int i = 0;
    for (const auto& host : hosts) {
        ++i;
        nodes.push_back({{"id", "n" + std::to_string(i)},
                         {"host", host.toStdString()},
                         {"reality", {{"pubkey", "pk"}, {"short_id", "ab"}, {"sni", "sni.test"}}}});
    }
    doc["nodes"] = nodes;
    if (xhttp) {
        doc["xhttp"] = {{"path", "/x"}};
    }
    return VpnConfig::fromJson(doc);
}

}  // namespace nolvara::testing_fakes
