#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/api_client.h"
#include "api/api_exception.h"
#include "api/records.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/lang.h"
#include "core/app_log.h"
#include "core/secure_store.h"
#include "system/leak_test.h"
#include "system/system_services.h"
#include "system/system_types.h"
#include "vpn/kill_switch.h"
#include "vpn/split_tunnel.h"
#include "vpn/tunnel_config.h"
#include "vpn/vpn_engine.h"

namespace nolvara {

// Which root screen is shown.
enum class AppPhase { loading, signedOut, signedIn };

// Events that become desktop notifications. The desktop integration relies on this order.
enum class AppEvent {
    connected,
    disconnected,
    dropped,
    restored,
    gaveUp,
    updateAvailable,
    updateReady
};

// Progress of a connection attempt, shown under the power button.
enum class ConnectStep { protecting, connecting, fallback, checking };

// Back-off of one transport on one server: consecutive failures and until when it goes last.
struct TransportBackoff {
    int fails = 0;
    QDateTime until;
    bool operator==(const TransportBackoff&) const = default;
};

// Sign-in refused because the account has no free device slot; carries the account's devices so
// that the user can pick one to replace.
class DeviceLimitReached final : public Error {
public:
    DeviceLimitReached(QString message, QList<DeviceInfo> devices);
    [[nodiscard]] QString kind() const override;
    [[nodiscard]] const QList<DeviceInfo>& devices() const noexcept { return devices_; }

private:
    QList<DeviceInfo> devices_;
};

// An operation called in a state that does not allow it (for example signed out).
class StateException final : public Error {
public:
    explicit StateException(QString message);
    [[nodiscard]] QString kind() const override;
};

// An update that cannot be installed; carries the user-facing reason.
class UpdateFailed final : public Error {
public:
    explicit UpdateFailed(QString message);
    [[nodiscard]] QString kind() const override;
};

// The stages of the speed test, in the order they run.
enum class SpeedPhase { latency, download, upload };

// The last speed test: the latency probe and the speeds in megabits per second.
struct SpeedResult {
    PingResult ping;
    double download = 0;
    double upload = 0;
    bool operator==(const SpeedResult&) const = default;
};

// Receives each stage as it starts (no speed) and the running speed within a stage.
using SpeedPhaseCallback = std::function<void(SpeedPhase, std::optional<double>)>;

// `ru` for the system languages whose users read Russian more readily than English.
[[nodiscard]] Lang langForSystem(const QString& code);

// The central state object: owns the long-lived objects of the module, is the only writer of
// application state and runs every operation the screens and the tray call. Observers listen to
// changed() and re-read state(); the desktop integration also listens to appEvent().
class AppController final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kAppVersion = "0.6.9";
    static constexpr int kAppBuild = 21;

    static constexpr Duration kRefreshPeriod = std::chrono::seconds(900);
    static constexpr Duration kHealthPeriod = std::chrono::seconds(45);
    static constexpr Duration kHealthRecheck = std::chrono::seconds(10);
    static constexpr int kMaxReconnects = 5;

    // Everything the application shows or decides from. Read through state(); written only by
    // the controller.
    struct State {
        AppPhase phase = AppPhase::loading;
        std::optional<QString> deviceToken;
        std::optional<QString> deviceId;
        std::optional<VpnConfig> config;
        std::optional<AccountState> account;
        bool accountLoadFailed = false;
        std::optional<QString> accessMessage;
        bool serverUnreachable = false;
        std::optional<QString> detectedCountry;
        QString countryOverride;
        std::optional<QString> nodeId;
        VpnProtocol protocol = VpnProtocol::automatic;
        bool autoConnect = false;
        VpnStatus status = VpnStatus::disconnected;
        std::optional<ConnectStep> connectStep;
        std::optional<Transport> transport;
        std::optional<Transport> lastTransport;
        std::optional<Transport> lastGoodTransport;
        std::optional<QDateTime> connectedSince;
        std::optional<QString> lastError;
        std::optional<QString> failStage;
        std::optional<QString> failDetail;
        bool userStopped = true;
        int generation = 0;
        bool engineStarting = false;
        int reconnectAttempt = 0;
        bool healthBusy = false;
        // Ordered by key, which is also the order written to the store.
        std::map<QString, TransportBackoff> backoff;
        std::map<QString, QStringList> serverIps;
        bool useProfile = true;
        QStringList domains;
        QStringList ips;
        QStringList apps;
        bool onlyAppsMode = false;
        QStringList onlyApps;
        bool lanAccess = true;
        bool killSwitch = false;
        bool killSwitchAlways = false;
        bool blockActive = false;
        bool blockCarriedOver = false;
        std::optional<QString> killSwitchError;
        QStringList trustedWifi;
        bool wifiAutoConnect = false;
        bool wifiTrustedOff = false;
        std::optional<QString> currentWifi;
        bool wifiPrimed = false;
        QString language;
        bool autoUpdate = true;
        std::optional<UpdateCheck> updateCheck;
        std::optional<QDateTime> lastUpdateCheck;
        std::optional<Autostart> autostartState;
        std::optional<QString> pendingCode;
        // Update of the same build is announced once.
        std::optional<qint64> notifiedBuild;
        // 0..1 while an update is downloaded and verified.
        std::optional<double> downloadProgress;
        // Build of the running (or last started) download.
        std::optional<qint64> downloadBuild;
        struct Downloaded {
            qint64 build = 0;
            QString path;
            bool operator==(const Downloaded&) const = default;
        };
        // The last verified download.
        std::optional<Downloaded> downloaded;
        bool installing = false;
        std::optional<QString> updateError;
        std::optional<SpeedResult> speedResult;
    };

    struct Collaborators {
        std::unique_ptr<ApiClient> api;
        std::unique_ptr<SecureStore> store;
        std::unique_ptr<VpnEngine> engine;
        std::unique_ptr<KillSwitch> firewall;
        SystemServices system;
        std::unique_ptr<AppLog> log;  // may be null: a 200-line log without file is made
        bool demo = false;
        // The CDN front of the backup transport; none disables that transport.
        std::optional<XhttpServer> xhttpServer = XhttpServer::fromUrl();
        // The control server's base URL, whose host stays reachable under the kill switch.
        QString apiBaseUrl;
    };

    AppController(Clock& clock, Collaborators collaborators, QObject* parent = nullptr);
    ~AppController() override;
    Q_DISABLE_COPY_MOVE(AppController)

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] bool demo() const { return demo_; }
    [[nodiscard]] AppLog& log() { return *log_; }
    [[nodiscard]] const std::optional<XhttpServer>& xhttpServer() const { return xhttpServer_; }

    // --- start-up, settings, exit
    [[nodiscard]] QCoro::Task<void> init();
    void setAutoConnect(bool on);
    [[nodiscard]] QCoro::Task<void> quit();
    [[nodiscard]] QCoro::Task<void> signOut();

    // --- connection
    [[nodiscard]] QCoro::Task<void> connect();
    [[nodiscard]] QCoro::Task<void> disconnect();
    [[nodiscard]] QCoro::Task<void> toggle();
    [[nodiscard]] QCoro::Task<void> selectNode(QString id);
    [[nodiscard]] QCoro::Task<void> setProtocol(VpnProtocol protocol);
    [[nodiscard]] std::optional<NodeConfig> node() const;
    [[nodiscard]] VpnProtocol effectiveProtocol() const;
    [[nodiscard]] bool xhttpAvailable() const;

    // --- health and reconnection
    [[nodiscard]] QCoro::Task<void> checkHealth();
    [[nodiscard]] bool reconnecting() const;

    // --- server synchronisation
    [[nodiscard]] QCoro::Task<void> refresh();
    [[nodiscard]] QCoro::Task<void> setCountryOverride(QString code);
    [[nodiscard]] std::optional<QString> country() const;
    [[nodiscard]] QCoro::Task<void> activate(QString code,
                                             std::optional<QString> replaceDeviceId = {});
    [[nodiscard]] QCoro::Task<void> removeDevice(QString id);
    [[nodiscard]] QCoro::Task<PairCode> pairCode();
    void openLink(const QString& link);
    [[nodiscard]] std::optional<QString> takePendingCode();

    // --- kill switch
    [[nodiscard]] QCoro::Task<void> liftBlock();
    [[nodiscard]] QCoro::Task<void> setKillSwitch(bool on);
    [[nodiscard]] QCoro::Task<void> setKillSwitchAlways(bool on);
    [[nodiscard]] QCoro::Task<void> setLanAccess(bool on);
    [[nodiscard]] QStringList _killSwitchServers() const;

    // --- split tunnelling
    [[nodiscard]] std::optional<CountryProfile> profile() const;
    [[nodiscard]] bool profilePinned() const;
    [[nodiscard]] SplitTunnel split() const;
    [[nodiscard]] bool onlyAppsActive() const;
    [[nodiscard]] QCoro::Task<void> setSplit(std::optional<bool> useProfile,
                                             std::optional<QStringList> domains,
                                             std::optional<QStringList> ips,
                                             std::optional<QStringList> apps);
    [[nodiscard]] QCoro::Task<void> setOnlyApps(std::optional<bool> mode,
                                                std::optional<QStringList> apps);

    // --- trusted Wi-Fi rules
    [[nodiscard]] QCoro::Task<void> refreshWifi();
    [[nodiscard]] QCoro::Task<void> checkWifi();
    [[nodiscard]] QCoro::Task<void> setTrustedWifi(QStringList names);
    [[nodiscard]] QCoro::Task<void> setWifiAutoConnect(bool on);
    [[nodiscard]] QCoro::Task<void> setWifiTrustedOff(bool on);

    // --- updates
    [[nodiscard]] QCoro::Task<void> checkUpdates();
    [[nodiscard]] QCoro::Task<bool> installUpdate();
    [[nodiscard]] QCoro::Task<void> setAutoUpdate(bool on);

    // --- diagnostics and support
    [[nodiscard]] std::optional<QString> leakCheckBlocked() const;
    [[nodiscard]] std::optional<QString> speedTestBlocked() const;
    [[nodiscard]] QCoro::Task<std::optional<SpeedResult>> speedTest(SpeedPhaseCallback onPhase);
    [[nodiscard]] QCoro::Task<std::optional<LeakReport>> checkLeaks();
    [[nodiscard]] QCoro::Task<PublicAddress> publicAddress();
    [[nodiscard]] ProblemReport draftReport(const QString& comment) const;
    [[nodiscard]] QCoro::Task<void> sendReport(QString comment);
    [[nodiscard]] QCoro::Task<bool> openBot(QString start);
    [[nodiscard]] QCoro::Task<void> setAutostart(Autostart autostart);
    [[nodiscard]] QCoro::Task<bool> uninstall();

    // --- account facts, as of the clock's now
    [[nodiscard]] bool expired() const;
    [[nodiscard]] bool suspended() const;
    [[nodiscard]] bool trial() const;
    [[nodiscard]] std::optional<int> expiresInDays() const;
    [[nodiscard]] bool trafficLow() const;

    // --- language
    [[nodiscard]] QCoro::Task<void> setLanguage(QString code);
    [[nodiscard]] QString _systemLanguage() const;

    // Exposed for tests and the problem report: the order the next attempt would use.
    [[nodiscard]] QList<Transport> _transportOrder(const NodeConfig& node) const;
    [[nodiscard]] QString _backoffKey(Transport transport, const NodeConfig& node) const;

Q_SIGNALS:
    void changed();
    // The event stream; named so as not to hide QObject::event.
    void appEvent(nolvara::AppEvent event);

private:
    Clock& clock_;
    std::unique_ptr<ApiClient> api_;
    std::unique_ptr<SecureStore> store_;
    std::unique_ptr<VpnEngine> engine_;
    std::unique_ptr<KillSwitch> firewall_;
    SystemServices system_;
    std::unique_ptr<AppLog> log_;
    bool demo_;
    std::optional<XhttpServer> xhttpServer_;
    QString apiBaseUrl_;
    State state_;

    // The kill-switch preparation of a running connect, awaited by disconnect.
    std::optional<Shared<void>> protecting_;
    // The running update download, shared by the prefetch and the installation of its build;
    // `downloadRun_` tells a finishing download whether it is still the one held here.
    std::optional<Shared<QString>> download_;
    int downloadRun_ = 0;
    std::unique_ptr<Timer> refreshTimer_;
    std::unique_ptr<Timer> accountRetryTimer_;
    std::unique_ptr<Timer> reconnectTimer_;
    std::unique_ptr<Timer> healthTimer_;
    std::unique_ptr<Timer> wifiTimer_;
    // Timers whose own callback replaced them; released on the next turn, not inside the call.
    std::vector<std::unique_ptr<Timer>> retiredTimers_;

    void notify();
    void _emit(AppEvent event);
    void _failed(const QString& stage, const QString& detail);
    // Runs `task` without waiting; its failure is logged.
    void _detach(QCoro::Task<void> task);
    void _replaceTimer(std::unique_ptr<Timer>& slot, std::unique_ptr<Timer> timer);

    [[nodiscard]] QCoro::Task<QStringList> _readList(QString key);
    [[nodiscard]] QCoro::Task<void> _write(QString key, QString value);
    [[nodiscard]] QCoro::Task<void> _writeBool(QString key, bool value);
    [[nodiscard]] QCoro::Task<void> _clear();
    void _applyLanguage();

    [[nodiscard]] QCoro::Task<void> _connect(bool starting);
    [[nodiscard]] QCoro::Task<void> _reconnectIfUp();
    [[nodiscard]] QCoro::Task<void> _penalize(Transport transport, NodeConfig node);
    [[nodiscard]] QCoro::Task<void> _forgive(Transport transport, NodeConfig node);
    [[nodiscard]] QCoro::Task<void> _saveBackoff();
    [[nodiscard]] std::optional<XhttpServer> _xhttpTarget() const;
    [[nodiscard]] QSet<QString> _exitIps(Transport transport, const NodeConfig& node,
                                         const SplitTunnel& split) const;
    [[nodiscard]] QCoro::Task<void> _resolveServers();
    [[nodiscard]] QCoro::Task<bool> _online();
    [[nodiscard]] QString _attemptLine(Transport transport, const NodeConfig& node,
                                       const SplitTunnel& split) const;

    void _watchHealth(bool on);
    [[nodiscard]] QCoro::Task<void> _tunnelDead();
    void _scheduleReconnect();
    void _onEngine(VpnStatus status);

    [[nodiscard]] bool _killSwitchOn() const;
    [[nodiscard]] QCoro::Task<bool> _enableKillSwitch();
    [[nodiscard]] QCoro::Task<void> _disableKillSwitch();
    [[nodiscard]] QCoro::Task<void> _tunnelUp();
    [[nodiscard]] QCoro::Task<bool> _killSwitchActive();
    // After a connection ended without a tunnel: whether the block stays in force. False when a
    // newer operation took over meanwhile (the caller then stops).
    [[nodiscard]] QCoro::Task<bool> _settleBlock(int generation);
    [[nodiscard]] QCoro::Task<void> _startupKillSwitch();

    void _startRefresh();
    [[nodiscard]] QCoro::Task<void> _detectCountry();
    void _applyApiSettings();
    [[nodiscard]] QCoro::Task<void> _rememberApiPath();
    [[nodiscard]] QCoro::Task<bool> _handleAuth(ApiException error);
    [[nodiscard]] QCoro::Task<void> _refreshSettings(QString token);
    [[nodiscard]] QCoro::Task<bool> _refreshAccount(QString token);

    [[nodiscard]] QCoro::Task<void> _prefetch(UpdateInfo update);
    [[nodiscard]] QCoro::Task<QString> _fetch(UpdateInfo update);
    [[nodiscard]] QCoro::Task<QString> _runDownload(UpdateInfo update, int run);
    [[nodiscard]] QCoro::Task<QString> _download(UpdateInfo update);
    [[nodiscard]] std::optional<QDateTime> _endDate() const;

    void _startWifiWatch();
    [[nodiscard]] QCoro::Task<void> _applyWifi();
    [[nodiscard]] QCoro::Task<void> _autoConnect(Shared<void> firstRefresh);
};

}  // namespace nolvara
