/*
 * Implements the scripted collaborators of AppController: a gate that parks coroutines until the
 * test opens it, an in-memory platform store, a VPN engine and a kill switch that log their calls
 * and follow queued scripts, an API client that answers from script functions and fields, and
 * FakeSystem, which turns its plain fields into SystemServices lambdas. Tests set fields before
 * driving the controller, then read the call lists to check order. Queues such as starts, checks
 * and verdicts are used front first and fall back to a default once empty. The FakeSystem lambdas
 * capture this, so the FakeSystem must outlive the record it returns.
 */
#include "support/core_fakes.h"

#include "api/records.h"

namespace nolvara::testing_fakes {

void Gate::open() {
    // open_ is set before resuming, so a resumed coroutine that waits again passes at once. The
    // list is swapped out first, so the loop runs over a fixed set. Waiters resume on this call's
    // stack in the order they arrived.
    open_ = true;
    auto waiters = std::exchange(waiters_, {});
    for (auto h : waiters) {
        h.resume();
    }
}

QCoro::Task<std::optional<QString>> MemoryPlatformStore::read(QString key) {
    // A missing key answers nullopt; the stored value is copied, never moved out.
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
    // Overwrites any earlier value; the call is logged even when the value does not change.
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
    // Emits on every call, even when the status does not change.
    Q_EMIT statusChanged(status);
}

// Logs the call, takes the next script (a default script succeeds), counts a running process,
// enters connecting, reports progress once, then waits at the script's gate if it has one before
// failing or connecting.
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
        // A failure undoes the count without letting it fall below zero, reports disconnected, and
        // throws the scripted message.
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
    // running is always cleared, but statusChanged fires only when the engine was not already
    // disconnected, so a repeated stop emits nothing.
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
    // With no queued result the tunnel counts as healthy.
    if (checks.empty()) {
        co_return true;
    }
    const bool ok = checks.front();
    checks.pop_front();
    co_return ok;
}

void ScriptedEngine::die() {
    // Emits disconnected even when already disconnected, like a tunnel process that exits by
    // itself.
    running = 0;
    set(VpnStatus::disconnected);
}

void ScriptedEngine::setRunning() {
    running = 1;
    // Sets the status without emitting, so the controller finds the tunnel up without a
    // statusChanged signal.
    status_ = VpnStatus::connected;
}

QCoro::Task<void> RecordingKillSwitch::enable(bool lanAccess, QStringList servers) {
    // The request is logged before the gate, so a test can see enable was asked while it is held;
    // "enabled" is logged and rules set only after the gate and without a scripted failure.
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
    // With no script, activation fails like a network error with status 0.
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
        // With no script, account answers a default AccountState instead of failing.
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

QCoro::Task<void> ScriptedApi::report(QString token, ProblemReport report) {
    // A scripted failure is thrown before anything is recorded, so a refused report leaves no
    // token and no report behind.
    if (reportFailure) {
        throw *reportFailure;
    }
    reportTokens.append(token);
    reports.append(report);
    co_return;
}

QCoro::Task<UpdateCheck> ScriptedApi::updates(QString, qint64 build, QString) {
    // The count and build are recorded before the gate, so a test sees the request while it is
    // held; the scripted failure is thrown only after the gate opens.
    ++updatesAsked;
    updateBuilds.push_back(build);
    if (updateGate) {
        co_await updateGate->wait();
    }
    if (updateFailure) {
        throw *updateFailure;
    }
    UpdateCheck answer = updateAnswer;
    co_return answer;
}

QCoro::Task<PingResult> ScriptedApi::ping() {
    speedCalls.append(QStringLiteral("ping"));
    PingResult result = pingResult;
    co_return result;
}

QCoro::Task<double> ScriptedApi::speedDown(QString token, SpeedProgress onProgress) {
    speedCalls.append(QStringLiteral("down ") + token);
    // The failure comes after the call is logged and before any progress steps; speedUp has no
    // failure option.
    if (speedFailure) {
        throw *speedFailure;
    }
    for (double step : downSteps) {
        onProgress(step);
    }
    co_return downSpeed;
}

QCoro::Task<double> ScriptedApi::speedUp(QString token, SpeedProgress onProgress) {
    speedCalls.append(QStringLiteral("up ") + token);
    for (double step : upSteps) {
        onProgress(step);
    }
    co_return upSpeed;
}

QCoro::Task<void> ScriptedApi::download(QString location, QString target,
                                        DownloadProgress onProgress) {
    // Without onDownload the call is only recorded and nothing is written to the target.
    downloads.append(location + QStringLiteral(" -> ") + target);
    if (onDownload) {
        co_await onDownload(location, target, onProgress);
    }
}

// Fields are returned through named copies: g++ 12 moves from a co_returned member.
SystemServices FakeSystem::services() {
    SystemServices s;
    s.detectCountry = [this]() -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> country = detectedCountry;
        co_return country;
    };
    s._systemLanguage = [this] { return systemLanguage; };
    s.updatesDir = [this]() -> QCoro::Task<QString> {
        QString folder = updatesFolder;
        co_return folder;
    };
    s.verifyUpdate = [this](QString path, UpdateInfo, QString key) -> QCoro::Task<bool> {
        verified.append(path);
        // Without queued verdicts a file counts as genuine exactly when a key is given; a queued
        // verdict overrides this and ignores the key.
        bool genuine = !key.isEmpty();
        if (!verdicts.empty()) {
            genuine = verdicts.front();
            verdicts.pop_front();
        }
        co_return genuine;
    };
    s.installUpdate = [this](QString path) -> QCoro::Task<InstallResult> {
        // A scripted failure is thrown before onInstall runs and before the path is recorded.
        if (installFailure) {
            throw FileSystemException(*installFailure);
        }
        if (onInstall) {
            onInstall();
        }
        installed.append(path);
        co_return installResult;
    };
    // Version 0.7.0, build 22 gives "nolvara-0.7.0-22.exe".
    s.updateFileName = [](const UpdateInfo& info) {
        return QStringLiteral("nolvara-") + info.version + QLatin1Char('-') +
               QString::number(info.build) + QStringLiteral(".exe");
    };
    // With no autostartNow the autostart function stays unset.
    if (autostartNow) {
        s.autostart = [this]() -> QCoro::Task<Autostart> {
            Autostart now = *autostartNow;
            co_return now;
        };
    }
    s.setAutostart = [this](Autostart wanted) -> QCoro::Task<void> {
        if (autostartFailure) {
            throw FileSystemException(*autostartFailure);
        }
        autostartSet.append(wanted);
        co_return;
    };
    s.startUninstall = [this]() -> QCoro::Task<bool> {
        ++uninstalls;
        if (onUninstall) {
            onUninstall();
        }
        co_return uninstallStarts;
    };
    s.leakSample = [this](QString host) -> QCoro::Task<LeakSample> {
        leakHosts.append(host);
        LeakSample sample = leak;
        co_return sample;
    };
    s.publicAddress = [this]() -> QCoro::Task<PublicAddress> {
        PublicAddress seen = address;
        co_return seen;
    };
    s.openTelegram = [this](QString bot, QString start) -> QCoro::Task<bool> {
        telegram.append(bot + QLatin1Char(' ') + start);
        co_return telegramOpens;
    };
    s.wifiRulesSupported = [this] { return wifiSupported; };
    s.currentWifi = [this]() -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> name = wifi;
        co_return name;
    };
    s.initialLink = [this]() -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> opened = link;
        co_return opened;
    };
    s.resolveHost = [this](QString host) -> QCoro::Task<QStringList> {
        resolved.append(host);
        const auto it = hosts.find(host);
        // An unknown host resolves to an empty list.
        co_return it == hosts.end() ? QStringList{} : it->second;
    };
    s.online = [this]() -> QCoro::Task<bool> { co_return online; };
    return s;
}

// Nodes get ids n1, n2, … in host order with the same reality settings; two hosts give ids n1 and
// n2. The document is parsed by VpnConfig::fromJson, so it passes through the same checks as a
// server answer.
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
