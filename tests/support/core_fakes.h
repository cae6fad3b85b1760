#pragma once

// Scripted collaborators of AppController for tests in virtual time.

#include <QCoroTask>
#include <QStringList>
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/api_client.h"
#include "api/api_exception.h"
#include "core/secure_store.h"
#include "system/system_services.h"
#include "vpn/kill_switch.h"
#include "vpn/vpn_engine.h"

namespace nolvara::testing_fakes {

// A door that coroutines wait at until the test opens it.
class Gate {
public:
    [[nodiscard]] bool isOpen() const { return open_; }
    [[nodiscard]] int waiting() const { return static_cast<int>(waiters_.size()); }
    void open();
    auto wait() {
        struct Awaiter {
            Gate* gate;
            bool await_ready() const noexcept { return gate->open_; }
            void await_suspend(std::coroutine_handle<> h) { gate->waiters_.push_back(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    bool open_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// In-memory platform store; `calls` records "write key=value" and "delete key".
class MemoryPlatformStore final : public PlatformStore {
public:
    std::map<QString, QString> values;
    QStringList calls;
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> deleteKey(QString key) override;
    QCoro::Task<void> deleteAll() override;
};

// One scripted outcome of VpnEngine::start.
struct StartScript {
    std::optional<QString> failure;  // VpnException message; none: the tunnel comes up
    std::shared_ptr<Gate> gate;      // when set, start waits here (after its progress call)
};

class ScriptedEngine final : public VpnEngine {
    Q_OBJECT

public:
    QStringList configs;
    QList<QSet<QString>> exits;
    std::deque<StartScript> starts;  // empty: every start succeeds at once
    std::deque<bool> checks;         // empty: healthy
    std::optional<QString> reason;
    QStringList calls;  // "start", "stop", "forget", "check"
    int running = 0;    // tunnel processes believed up (must end at 0 after a disconnect)

    QCoro::Task<void> start(QString config, QSet<QString> expectedExits,
                            Progress onProgress) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> forget() override;
    QCoro::Task<bool> check() override;
    [[nodiscard]] VpnStatus status() const override { return status_; }
    [[nodiscard]] std::optional<QString> exitReason() const override { return reason; }

    // The tunnel program exits by itself.
    void die();
    // Pretend a tunnel from an earlier run is up.
    void setRunning();

private:
    VpnStatus status_ = VpnStatus::disconnected;
    void set(VpnStatus status);
};

// Records every call; the rules exist between an enable and a disable.
class RecordingKillSwitch final : public KillSwitch {
public:
    explicit RecordingKillSwitch(bool supported = true) : supported_(supported) {}
    QStringList calls;  // "enable lan=1 servers=a,b", "tunnelUp", "disable", "active"
    bool rules = false;
    std::shared_ptr<Gate> enableGate;      // enable waits here when set
    std::optional<QString> enableFailure;  // KillSwitchException message
    std::optional<QString> enableFailureDetail;

    QCoro::Task<void> enable(bool lanAccess, QStringList servers) override;
    QCoro::Task<void> tunnelUp() override;
    QCoro::Task<void> disable() override;
    QCoro::Task<bool> active() override;
    [[nodiscard]] bool supported() const override { return supported_; }

private:
    bool supported_;
};

// The control-server client; each operation answers from its script function.
class ScriptedApi final : public ApiClient {
public:
    std::function<QCoro::Task<std::optional<VpnConfig>>(QString, std::optional<QString>)> onConfig;
    std::function<QCoro::Task<AccountState>(QString)> onAccount;
    std::function<QCoro::Task<Activation>(QString code, std::optional<QString> replace)> onActivate;
    QStringList calls;  // "config", "account", "activate", "deleteDevice <id>", "pairCode"

    // Update check: the answer, or the refusal when set; `updatesAsked` counts the requests.
    UpdateCheck updateAnswer;
    std::optional<ApiException> updateFailure;
    int updatesAsked = 0;
    std::vector<qint64> updateBuilds;  // the build each request named
    std::shared_ptr<Gate> updateGate;  // the request waits here when set
    // Downloads: each writes through `onDownload` when set (it may wait or report progress);
    // `downloads` records "url -> target".
    std::function<QCoro::Task<void>(QString url, QString target, DownloadProgress progress)>
        onDownload;
    QStringList downloads;
    // Speed test: the scripted results, the progress values each direction reports first, and a
    // failure of the download measurement when set.
    PingResult pingResult;
    double downSpeed = 0;
    double upSpeed = 0;
    QList<double> downSteps;
    QList<double> upSteps;
    std::optional<ApiException> speedFailure;
    QStringList speedCalls;  // "ping", "down <token>", "up <token>"
    // Problem reports as sent, with the token each came with.
    QList<ProblemReport> reports;
    QStringList reportTokens;
    std::optional<ApiException> reportFailure;

    ApiPath preferred = ApiPath::direct;
    std::optional<ApiPath> last;
    std::optional<QString> countryCode;
    std::optional<QString> fallback;

    [[nodiscard]] ApiPath preferredPath() const override { return preferred; }
    void setPreferredPath(ApiPath path) override { preferred = path; }
    [[nodiscard]] ApiPath activePath() const override { return last.value_or(preferred); }
    [[nodiscard]] std::optional<ApiPath> lastPath() const override { return last; }
    [[nodiscard]] std::optional<QString> country() const override { return countryCode; }
    void setCountry(std::optional<QString> c) override { countryCode = std::move(c); }
    [[nodiscard]] std::optional<QString> fallbackIp() const override { return fallback; }
    void setFallbackIp(std::optional<QString> ip) override { fallback = std::move(ip); }

    QCoro::Task<Activation> activate(QString code, QString deviceName,
                                     std::optional<QString> deviceId, QString platform,
                                     std::optional<QString> replaceDeviceId) override;
    QCoro::Task<std::optional<VpnConfig>> config(QString token,
                                                 std::optional<QString> etag) override;
    QCoro::Task<AccountState> account(QString token) override;
    QCoro::Task<void> deleteDevice(QString token, QString deviceId) override;
    QCoro::Task<PairCode> pairCode(QString token) override;
    QCoro::Task<void> report(QString token, ProblemReport report) override;
    QCoro::Task<UpdateCheck> updates(QString token, qint64 build, QString platform) override;
    QCoro::Task<PingResult> ping() override;
    QCoro::Task<double> speedDown(QString token, SpeedProgress onProgress) override;
    QCoro::Task<double> speedUp(QString token, SpeedProgress onProgress) override;
    QCoro::Task<void> download(QString location, QString target,
                               DownloadProgress onProgress) override;
};

// Platform functions answering from plain fields.
struct FakeSystem {
    std::optional<QString> detectedCountry;
    bool online = true;
    std::map<QString, QStringList> hosts;
    std::optional<QString> wifi;
    bool wifiSupported = true;
    std::optional<QString> link;
    QStringList resolved;  // host names asked, in order
    QString systemLanguage = QStringLiteral("ru");

    // Update files: folder, verification verdicts (empty: genuine) and the installer start.
    QString updatesFolder = QStringLiteral("/updates");
    std::deque<bool> verdicts;
    QStringList verified;  // paths, in order
    InstallResult installResult = InstallResult::started;
    std::optional<QString> installFailure;  // FileSystemException message
    QStringList installed;                  // paths
    std::function<void()> onInstall;        // runs as the installer is started
    // Autostart: the state read at start (not asked when none), refusal of a change.
    std::optional<Autostart> autostartNow;
    std::optional<QString> autostartFailure;
    QList<Autostart> autostartSet;
    // Uninstall: the answer, and a hook that runs when it is asked (to look at other fakes).
    bool uninstallStarts = true;
    std::function<void()> onUninstall;
    int uninstalls = 0;
    // Leak test and public address.
    LeakSample leak;
    QStringList leakHosts;
    PublicAddress address;
    // Telegram: whether Windows takes the link; "bot start" per call.
    bool telegramOpens = true;
    QStringList telegram;

    // The record wired to this object, which must outlive it.
    [[nodiscard]] SystemServices services();
};

// A settings document with `nodes` nodes (ids n1.., hosts given) and optionally XHTTP settings.
[[nodiscard]] VpnConfig makeConfig(const QStringList& hosts, bool xhttp = true,
                                   const QString& version = QStringLiteral("v1"));

}  // namespace nolvara::testing_fakes
