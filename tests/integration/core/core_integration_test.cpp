// AppController with its real parts: the control-server client against the simulator, the
// process engine running the fake tunnel program, the settings store on a real folder. Only the
// kill switch and the platform functions are fakes.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <cerrno>
#include <set>

#include "api/http_api.h"
#include "base/lang.h"
#include "core/app_controller.h"
#include "core/file_store.h"
#include "core_integration_support.h"
#include "fake_windows_tools.h"
#include "support/core_fakes.h"
#include "support/devserver.h"
#include "vpn/process_vpn_engine.h"

using namespace nolvara;
using namespace nolvara::coretest;
using namespace std::chrono_literals;
using nolvara::testing::DevServer;
using nolvara::testing_fakes::FakeSystem;
using nolvara::testing_fakes::RecordingKillSwitch;

namespace {

// Code used for an ordinary sign-in; after signIn the simulator holds exactly one device for its
// account.
const QString kCode = QStringLiteral("ABCD-EFGH-JKLM-NPQR");
// The xhttp transport's host; SetUp maps it to this loopback address in the fake system's host
// table, and the same pair shows up in the server_ips setting.
const QString kCdnHost = QStringLiteral("cdn.test");
const QString kCdnAddress = QStringLiteral("127.0.0.9");
// The first node of the simulator's settings, where a connection goes without a choice.
const QString kFirstNodeHost = QStringLiteral("203.0.113.10");
// The text left in lastError once reconnection gives up.
const QString kLostText =
    QStringLiteral("Соединение потеряно. Проверьте интернет и подключитесь снова.");

// Returns empty when the file is missing or unreadable, so pollers treat that as "not written yet"
// and a pid read from it parses as 0.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signal 0 only tests whether the process exists. Any error other than ESRCH, such as a permission
// error, still means it exists, and pids of 0 or less count as not alive.
bool processAlive(qint64 pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// Missing and non-string values give an empty string, so a lookup on an absent field compares
// unequal instead of throwing.
std::string text(const DevServer::Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// One DevServer serves the whole suite and is reset before each test; each test gets its own
// temporary folder, virtual clock, probe peer and fakes. startController wires a controller to
// counted real parts, and stopController lets the real work end before destroying it. Members are
// declared in an order the constructors need: driver refers to clock and flight, which come before
// it.
class CoreIntegrationTest : public ::testing::Test {
protected:
    // Started once per suite; the per-test reset in SetUp clears what an earlier test left on it.
    static void SetUpTestSuite() { server_ = new DevServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static DevServer& server() { return *server_; }

    void SetUp() override {
        // Cleared first, so nothing from an earlier test carries over through process-wide store
        // state.
        SecureStore::resetSharedStateForTesting();
        server().reset();
        ASSERT_TRUE(tmp.isValid());
        storeDir = QDir(tmp.path()).filePath(QStringLiteral("store"));
        tunnelDir = QDir(tmp.path()).filePath(QStringLiteral("tunnel"));
        ASSERT_TRUE(QDir().mkpath(tunnelDir));
        system.hosts[kCdnHost] = {kCdnAddress};
        system.wifi = QStringLiteral("Дом");
        // The engine's exit check answers with the first node's address, so a tunnel through the
        // default node passes it; a test may change exitAnswer before connecting.
        exitAnswer = kFirstNodeHost;
        // The tunnel program stays up until the test drops the file "drop" next to it.
        QFile script(tunnelFile("fake-script.txt"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("wait-file drop\nexit 1\n");
    }

    // Stops the controller before the store state is reset. It then puts the language back to
    // Russian, which the logged texts checked in these tests are written in.
    void TearDown() override {
        stopController();
        SecureStore::resetSharedStateForTesting();
        setCurrentLang(Lang::ru);
    }

    // A controller on the store folder, with fresh real parts, through the end of its init.
    void startController() {
        // The HTTP client must trust the simulator: its pin, its envelope key and its CDN
        // certificate as an extra trusted certificate; the 500 ms lookup limit bounds name
        // resolution.
        HttpApiOptions options;
        options.pin = server().pin();
        options.envelopeKey = server().envelopePublicKey();
        QFile certificate(server().certificatePath());
        ASSERT_TRUE(certificate.open(QIODevice::ReadOnly));
        options.extraCdnCertificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
        options.limits.lookup = 500ms;
        auto counted = std::make_unique<CountingApi>(
            std::make_unique<HttpApi>(server().directUrl(), server().cdnUrl(), options), flight);

        ProcessVpnEngineOptions engineOptions;
        // Probes go to ProbePeer, so peer.refuse() makes every later health probe fail at once.
        engineOptions.probeUrl = peer.url();
        engineOptions.exitAddress = [this] { return answerExit(); };
        engineOptions.settleDelay = 50ms;
        auto countedEngine = std::make_unique<CountingEngine>(
            std::make_unique<ProcessVpnEngine>(realClock, QStringLiteral(NOLVARA_FAKE_TUNNEL),
                                               tunnelDir, engineOptions),
            flight, clock);

        auto killSwitch = std::make_unique<RecordingKillSwitch>();
        auto appLog = std::make_unique<AppLog>(clock, 1000);
        // Plain pointers kept before ownership moves into the controller; stopController clears
        // them once the controller is gone.
        api = counted.get();
        engine = countedEngine.get();
        firewall = killSwitch.get();
        log = appLog.get();
        // Cleared so that after a restart the event list holds only the new controller's events.
        events.clear();

        AppController::Collaborators c;
        c.api = std::move(counted);
        c.store = std::make_unique<SecureStore>(clock, std::make_shared<FileStore>(storeDir));
        c.engine = std::move(countedEngine);
        c.firewall = std::move(killSwitch);
        c.system = system.services();
        c.log = std::move(appLog);
        c.xhttpServer = XhttpServer{kCdnHost, 443, std::nullopt};
        c.apiBaseUrl = server().directUrl().toString();
        app = std::make_unique<AppController>(clock, std::move(c));
        QObject::connect(app.get(), &AppController::appEvent,
                         [this](AppEvent event) { events.push_back(event); });
        // init must finish without error; the driver moves virtual time while no real work is in
        // flight.
        ASSERT_EQ(driver.finish(app->init()), QString());
    }

    // Lets the real parts finish what they are doing, then ends the controller.
    void stopController() {
        if (!app) {
            return;
        }
        // Settling does not move virtual time, so no controller timer fires while the real parts
        // finish.
        EXPECT_TRUE(driver.settle());
        app.reset();
        api = nullptr;
        engine = nullptr;
        firewall = nullptr;
        log = nullptr;
        driver.until([] { return true; }, false);
    }

    // After activation it settles, so the refresh that sign-in starts, including its account
    // request, ends before the test goes on.
    void signIn() {
        ASSERT_EQ(driver.finish(app->activate(kCode)), QString());
        ASSERT_EQ(st().phase, AppPhase::signedIn);
        ASSERT_TRUE(st().config.has_value());
        ASSERT_TRUE(driver.settle());
    }

    void connectNow() {
        ASSERT_EQ(driver.finish(app->connect()), QString());
        ASSERT_EQ(st().status, VpnStatus::connected)
            << st().lastError.value_or(QString()).toStdString();
    }

    // The running tunnel program ends by itself; returns once the controller has noticed.
    void dropTunnel() {
        QFile marker(tunnelFile("drop"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        // Virtual time stays still: the program ends in real time, and no controller timer may
        // fire before the drop is noticed.
        ASSERT_TRUE(driver.until([this] { return app->reconnecting(); }, false));
    }

    // Reads exitAnswer when the engine asks, not when the controller is built, so later changes
    // take effect.
    QCoro::Task<std::optional<QString>> answerExit() {
        std::optional<QString> answer = exitAnswer;
        co_return answer;
    }

    // The process id the running tunnel program wrote, once it has written it.
    qint64 tunnelPid() {
        // Polls the pid file without moving virtual time; a missing or unparsable file gives 0 and
        // keeps it waiting.
        qint64 pid = 0;
        EXPECT_TRUE(driver.until(
            [&] {
                pid = readFile(tunnelFile("fake-pid.txt")).trimmed().toLongLong();
                return pid > 0;
            },
            false));
        return pid;
    }

    [[nodiscard]] const AppController::State& st() const { return app->state(); }
    [[nodiscard]] QString tunnelFile(const char* name) const {
        return QDir(tunnelDir).filePath(QString::fromLatin1(name));
    }

    // A value as a new reader of the settings folder sees it.
    std::optional<QString> stored(const char* key) {
        // A separate FileStore on the same folder, so the value checked is the one on disk, not a
        // copy held by the controller's SecureStore.
        FileStore reader(storeDir);
        // Shared, so the coroutine writes into storage that outlives its own frame and is read
        // after finish returns.
        auto value = std::make_shared<std::optional<QString>>();
        auto read = [](FileStore& from, QString name,
                       std::shared_ptr<std::optional<QString>> into) -> QCoro::Task<void> {
            *into = co_await from.read(std::move(name));
        };
        EXPECT_EQ(driver.finish(read(reader, QString::fromLatin1(key), value)), QString());
        return *value;
    }

    // Matches on the end of each line, so whatever the log puts before the message is ignored.
    [[nodiscard]] int loggedCount(const QString& line) const {
        int n = 0;
        for (const auto& l : log->lines()) {
            n += l.endsWith(line) ? 1 : 0;
        }
        return n;
    }

    // The devices the simulator holds for the account of `code`.
    DevServer::Json devicesOf(const QString& code) {
        // Finds the account by its code; gives an empty array when no account matches or it lists
        // no devices.
        for (const auto& account : server().accounts()) {
            if (text(account.value("code", DevServer::Json())) == code.toStdString()) {
                return account.value("devices", DevServer::Json::array());
            }
        }
        return DevServer::Json::array();
    }

    static DevServer* server_;
    QTemporaryDir tmp;
    QString storeDir;
    QString tunnelDir;
    VirtualClock clock;
    RealClock realClock;
    InFlight flight;
    Driver driver{clock, flight};
    nolvara::fakes::FakeWindowsTools tools;
    ProbePeer peer;
    FakeSystem system;
    std::optional<QString> exitAnswer;

    std::unique_ptr<AppController> app;
    CountingApi* api = nullptr;
    CountingEngine* engine = nullptr;
    RecordingKillSwitch* firewall = nullptr;
    AppLog* log = nullptr;
    std::vector<AppEvent> events;
};

DevServer* CoreIntegrationTest::server_ = nullptr;

using Events = std::vector<AppEvent>;

TEST_F(CoreIntegrationTest, SignsInConnectsRestoresALostTunnelAndSignsOut) {
    startController();
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    signIn();
    EXPECT_EQ(stored("device_token"), st().deviceToken);
    EXPECT_EQ(stored("device_id"), st().deviceId);
    // The simulator's settings hold seven nodes.
    EXPECT_EQ(st().config->nodes.size(), 7);
    ASSERT_TRUE(st().account.has_value());
    EXPECT_EQ(loggedCount(QStringLiteral("вход по коду: устройство добавлено (direct)")), 1);
    EXPECT_EQ(loggedCount(QStringLiteral("аккаунт: 1 устр.")), 1);
    const auto devices = devicesOf(kCode);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(QString::fromStdString(text(devices[0].value("id", DevServer::Json()))),
              st().deviceId);
    const QString uuid = st().config->vlessUuid;
    ASSERT_FALSE(uuid.isEmpty());

    // The settings are current: the server says so and nothing is replaced.
    const QString version = st().config->version;
    // A second refresh right after sign-in must find the settings unchanged and keep the direct
    // route, which is also persisted.
    ASSERT_EQ(driver.finish(app->refresh()), QString());
    EXPECT_EQ(loggedCount(QStringLiteral("настройки: без изменений")), 1);
    EXPECT_EQ(st().config->version, version);
    EXPECT_FALSE(st().serverUnreachable);
    EXPECT_EQ(stored("api_path"), QStringLiteral("direct"));

    connectNow();
    EXPECT_EQ(events, (Events{AppEvent::connected}));
    EXPECT_EQ(st().transport, Transport::reality);
    ASSERT_EQ(engine->configs.size(), 1);
    // The program got exactly what the controller built, for this device and the first node.
    const QString config = engine->configs.last();
    EXPECT_TRUE(config.contains(kFirstNodeHost));
    EXPECT_TRUE(config.contains(uuid));
    // Waits until the program has written the configuration it got, byte for byte equal to what
    // the engine was given.
    ASSERT_TRUE(driver.until(
        [&] { return readFile(tunnelFile("fake-config.json")) == config.toUtf8(); }, false));
    EXPECT_TRUE(firewall->rules);
    EXPECT_EQ(firewall->calls.last(), QStringLiteral("tunnelUp"));
    const qint64 firstPid = tunnelPid();

    dropTunnel();
    const QDateTime droppedAt = clock.now();
    EXPECT_EQ(events, (Events{AppEvent::connected, AppEvent::dropped}));
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_TRUE(st().blockActive);
    EXPECT_TRUE(st().failDetail.value_or(QString()).startsWith(
        QStringLiteral("reality: туннель оборвался")))
        << st().failDetail.value_or(QString()).toStdString();
    EXPECT_EQ(loggedCount(QStringLiteral("переподключение через 2 с (попытка 1)")), 1);
    EXPECT_FALSE(processAlive(firstPid));

    // The next program stays up: the first reconnection restores the tunnel after 2 s.
    ASSERT_TRUE(QFile::remove(tunnelFile("drop")));
    // Now virtual time moves, so the 2 s reconnection timer fires; since it moves in 100 ms steps
    // only while nothing real is in flight, the restart lands at exactly 2000 ms.
    ASSERT_TRUE(driver.until([&] { return st().status == VpnStatus::connected; }));
    EXPECT_EQ(events, (Events{AppEvent::connected, AppEvent::dropped, AppEvent::restored}));
    EXPECT_EQ(droppedAt.msecsTo(engine->startedAt.last()), 2000);
    EXPECT_EQ(st().reconnectAttempt, 0);
    EXPECT_FALSE(st().blockActive);
    qint64 secondPid = 0;
    ASSERT_TRUE(driver.until(
        [&] {
            secondPid = readFile(tunnelFile("fake-pid.txt")).trimmed().toLongLong();
            return secondPid > 0 && secondPid != firstPid;
        },
        false));
    EXPECT_TRUE(processAlive(secondPid));

    ASSERT_EQ(driver.finish(app->signOut()), QString());
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_EQ(engine->status(), VpnStatus::disconnected);
    EXPECT_FALSE(processAlive(secondPid));
    EXPECT_EQ(engine->forgets, 1);
    EXPECT_FALSE(firewall->rules);
    // Signing out removes this device on the server through the deleteDevice call.
    EXPECT_TRUE(api->calls.contains(QStringLiteral("deleteDevice self")));
    EXPECT_EQ(devicesOf(kCode).size(), 0u) << "the server forgot this device";
    for (const char* key : {"device_token", "device_id", "config"}) {
        EXPECT_EQ(stored(key), std::nullopt) << key;
    }
    EXPECT_EQ(events.back(), AppEvent::disconnected);
    // Nothing periodic runs while signed out: a long wait makes no request.
    const auto callsBefore = api->calls.size();
    // No condition ever holds, so the wait must run out its 20 virtual minutes; a request in that
    // time would show up in calls.
    ASSERT_FALSE(driver.until([] { return false; }, true, 20min));
    EXPECT_EQ(api->calls.size(), callsBefore);
}

// Reconnection delays double from 2 s: 2, 4, 8, 16, 32. The starts therefore fall at 2, 6, 14, 30
// and 62 s after the drop, two per attempt, and dividing by 1000 truncates the second, which the
// test expects to match the first.
TEST_F(CoreIntegrationTest, ReconnectionGivesUpAfterFiveAttempts) {
    startController();
    signIn();
    connectNow();

    // From now on no tunnel proves itself: every attempt fails on both transports.
    peer.refuse();
    // The probe now refuses, so the tunnel started by every attempt fails its check on both
    // transports.
    dropTunnel();
    const QDateTime droppedAt = clock.now();
    const auto startsBefore = engine->startedAt.size();
    ASSERT_TRUE(driver.until(
        [&] { return std::find(events.begin(), events.end(), AppEvent::gaveUp) != events.end(); }));

    EXPECT_EQ(events, (Events{AppEvent::connected, AppEvent::dropped, AppEvent::gaveUp}));
    std::vector<qint64> offsets;
    for (auto i = startsBefore; i < engine->startedAt.size(); ++i) {
        offsets.push_back(droppedAt.msecsTo(engine->startedAt[i]) / 1000);
    }
    // Attempts after 2, 4, 8, 16 and 32 s, each trying reality and then the backup transport.
    EXPECT_EQ(offsets, (std::vector<qint64>{2, 2, 6, 6, 14, 14, 30, 30, 62, 62}));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // 1 << attempt gives the delay of each attempt: 2, 4, 8, 16, 32 s for attempts 1 to 5.
        EXPECT_EQ(loggedCount(QStringLiteral("переподключение через %1 с (попытка %2)")
                                  .arg(1 << attempt)
                                  .arg(attempt)),
                  1);
    }
    EXPECT_EQ(loggedCount(QStringLiteral("переподключение: попытки кончились")), 1);
    EXPECT_EQ(st().lastError, kLostText);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_FALSE(app->reconnecting());
    EXPECT_TRUE(st().blockActive) << "the block stays while no tunnel works";
    EXPECT_EQ(engine->status(), VpnStatus::disconnected);
    EXPECT_FALSE(processAlive(readFile(tunnelFile("fake-pid.txt")).toLongLong()));

    // Both transports failed five times in a row on this server, and the store knows it.
    const auto backoff = parseJson(stored("transport_backoff").value_or(QString()).toUtf8());
    ASSERT_TRUE(backoff.is_object()) << backoff.dump();
    // Back-off entries are keyed by transport name and host: the first node's address for reality,
    // the CDN host for xhttp.
    EXPECT_EQ(
        backoff.value("reality " + kFirstNodeHost.toStdString(), Json::object()).value("fails", 0),
        5)
        << backoff.dump();
    EXPECT_EQ(backoff.value("xhttp " + kCdnHost.toStdString(), Json::object()).value("fails", 0), 5)
        << backoff.dump();

    // Nothing more is scheduled.
    const auto startsAfter = engine->startedAt.size();
    ASSERT_FALSE(driver.until([] { return false; }, true, 10min));
    EXPECT_EQ(engine->startedAt.size(), startsAfter);
}

// The tunnel stays up, but once probes fail the health watch must declare it dead, stop its
// program and start reconnecting.
TEST_F(CoreIntegrationTest, HealthWatchDeclaresASilentTunnelDeadAndStopsItsProgram) {
    startController();
    signIn();
    connectNow();
    const QDateTime connectedAt = *st().connectedSince;
    const qint64 pid = tunnelPid();

    // The program keeps running but nothing gets through any more.
    peer.refuse();
    ASSERT_TRUE(driver.until([&] { return app->reconnecting(); }));
    EXPECT_EQ(events, (Events{AppEvent::connected, AppEvent::dropped}));
    // First check after 45 s, the second 10 s later.
    EXPECT_EQ(connectedAt.secsTo(clock.now()), 55);
    EXPECT_EQ(st().failDetail, QStringLiteral("reality: туннель не отвечает"));
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_TRUE(st().blockActive);
    EXPECT_EQ(engine->status(), VpnStatus::disconnected);
    EXPECT_FALSE(processAlive(pid)) << "the dead tunnel's program is stopped";
    // The health failure counts as one reality failure on the first node.
    ASSERT_EQ(st().backoff.count(QStringLiteral("reality ") + kFirstNodeHost), 1u);
    EXPECT_EQ(st().backoff.at(QStringLiteral("reality ") + kFirstNodeHost).fails, 1);
}

// With this code the simulator refuses activation with DeviceLimitReached, listing three devices;
// a second activation that names one of them replaces it.
TEST_F(CoreIntegrationTest, DeviceLimitIsResolvedByReplacingADevice) {
    const QString code = QStringLiteral("FULL-EFGH-JKLM-NPQR");
    startController();
    auto refused = launch(app->activate(code));
    ASSERT_TRUE(driver.until([&] { return refused->done; }));
    ASSERT_TRUE(refused->error);
    QList<DeviceInfo> offered;
    try {
        // Rethrown only to reach the typed exception and read the devices it offers.
        std::rethrow_exception(refused->error);
    } catch (const DeviceLimitReached& limit) {
        offered = limit.devices();
    } catch (...) {
        FAIL() << refused->errorText().toStdString();
    }
    ASSERT_EQ(offered.size(), 3);
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    EXPECT_EQ(st().failStage, QStringLiteral("activate"));
    EXPECT_EQ(stored("device_token"), std::nullopt);

    // The second offered device is the one replaced.
    const QString replaced = offered.at(1).id;
    ASSERT_EQ(driver.finish(app->activate(code, replaced)), QString());
    EXPECT_EQ(st().phase, AppPhase::signedIn);
    EXPECT_EQ(stored("device_token"), st().deviceToken);
    std::set<std::string> ids;
    for (const auto& device : devicesOf(code)) {
        ids.insert(text(device.value("id", DevServer::Json())));
    }
    // The account still has three devices: the replaced one is gone and this device has taken its
    // place.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(replaced.toStdString()), 0u);
    EXPECT_EQ(ids.count(st().deviceId.value_or(QString()).toStdString()), 1u);
    ASSERT_TRUE(driver.settle());
    ASSERT_TRUE(st().account.has_value());
    EXPECT_EQ(st().account->devices.size(), 3);
}

// Every persisted setting, as text, so that a difference reads plainly.
QStringList settingsOf(const AppController::State& s) {
    QStringList backoff;
    for (const auto& [key, entry] : s.backoff) {
        backoff.append(key + u' ' + QString::number(entry.fails));
    }
    QStringList servers;
    for (const auto& [host, addresses] : s.serverIps) {
        servers.append(host + u' ' + addresses.join(u','));
    }
    auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    return {
        QStringLiteral("signed in ") + flag(s.deviceToken.has_value()),
        QStringLiteral("node_id ") + s.nodeId.value_or(QStringLiteral("-")),
        QStringLiteral("protocol ") + vpnProtocolName(s.protocol),
        QStringLiteral("auto_connect ") + flag(s.autoConnect),
        QStringLiteral("country_override ") + s.countryOverride,
        QStringLiteral("split_profile ") + flag(s.useProfile),
        QStringLiteral("split_domains ") + s.domains.join(u','),
        QStringLiteral("split_ips ") + s.ips.join(u','),
        QStringLiteral("split_apps ") + s.apps.join(u','),
        QStringLiteral("kill_switch ") + flag(s.killSwitch),
        QStringLiteral("kill_switch_always ") + flag(s.killSwitchAlways),
        QStringLiteral("lan_access ") + flag(s.lanAccess),
        QStringLiteral("only_apps_mode ") + flag(s.onlyAppsMode),
        QStringLiteral("only_apps ") + s.onlyApps.join(u','),
        QStringLiteral("trusted_wifi ") + s.trustedWifi.join(u','),
        QStringLiteral("wifi_auto_connect ") + flag(s.wifiAutoConnect),
        QStringLiteral("wifi_trusted_off ") + flag(s.wifiTrustedOff),
        QStringLiteral("language ") + s.language,
        QStringLiteral("server_ips ") + servers.join(u';'),
        QStringLiteral("transport_backoff ") + backoff.join(u';'),
    };
}

// Every setting, changed away from its default, must be read back from the same folder by a new
// controller.
TEST_F(CoreIntegrationTest, EverySettingIsBackAfterARestart) {
    startController();
    signIn();
    // A failed connection with the kill switch on leaves resolved addresses and back-off.
    peer.refuse();
    // connect itself ends without error even though no tunnel came up; the failure shows only in
    // the state.
    ASSERT_EQ(driver.finish(app->connect()), QString());
    ASSERT_EQ(st().status, VpnStatus::disconnected);

    const QStringList apps = {QStringLiteral("C:/Games/game.exe")};
    ASSERT_EQ(driver.finish(app->setProtocol(VpnProtocol::xhttp)), QString());
    ASSERT_EQ(driver.finish(app->selectNode(QStringLiteral("nl-ams-1"))), QString());
    ASSERT_EQ(driver.finish(app->setKillSwitch(false)), QString());
    ASSERT_EQ(driver.finish(app->setKillSwitchAlways(true)), QString());
    ASSERT_EQ(driver.finish(app->setLanAccess(false)), QString());
    ASSERT_EQ(driver.finish(app->setSplit(false, QStringList{QStringLiteral("example.org")},
                                          QStringList{QStringLiteral("10.0.0.0/8")}, apps)),
              QString());
    ASSERT_EQ(driver.finish(app->setOnlyApps(true, QStringList{QStringLiteral("browser.exe")})),
              QString());
    ASSERT_EQ(driver.finish(app->setTrustedWifi({QStringLiteral("Дом")})), QString());
    ASSERT_EQ(driver.finish(app->setWifiAutoConnect(true)), QString());
    ASSERT_EQ(driver.finish(app->setWifiTrustedOff(true)), QString());
    // Not a task, so it is called directly rather than through the driver.
    app->setAutoConnect(true);
    ASSERT_EQ(driver.finish(app->setLanguage(QStringLiteral("en"))), QString());
    ASSERT_EQ(driver.finish(app->setCountryOverride(QStringLiteral("NL"))), QString());

    const QStringList expected = {
        QStringLiteral("signed in true"),
        QStringLiteral("node_id nl-ams-1"),
        QStringLiteral("protocol xhttp"),
        QStringLiteral("auto_connect true"),
        QStringLiteral("country_override NL"),
        QStringLiteral("split_profile false"),
        QStringLiteral("split_domains example.org"),
        QStringLiteral("split_ips 10.0.0.0/8"),
        QStringLiteral("split_apps C:/Games/game.exe"),
        QStringLiteral("kill_switch false"),
        QStringLiteral("kill_switch_always true"),
        QStringLiteral("lan_access false"),
        QStringLiteral("only_apps_mode true"),
        QStringLiteral("only_apps browser.exe"),
        QStringLiteral("trusted_wifi Дом"),
        QStringLiteral("wifi_auto_connect true"),
        QStringLiteral("wifi_trusted_off true"),
        QStringLiteral("language en"),
        QStringLiteral("server_ips cdn.test 127.0.0.9"),
        QStringLiteral("transport_backoff reality 203.0.113.10 1;xhttp cdn.test 1"),
    };
    ASSERT_EQ(settingsOf(st()), expected);
    const auto backoffBefore = st().backoff;
    const auto configBefore = st().config->version;
    const auto tokenBefore = st().deviceToken;

    stopController();
    // Reset before the restart, so seeing English afterwards proves the controller loaded the
    // language from the store.
    setCurrentLang(Lang::ru);
    startController();

    EXPECT_EQ(settingsOf(st()), expected);
    EXPECT_EQ(st().backoff, backoffBefore) << "back-off times survive to the millisecond";
    EXPECT_EQ(st().deviceToken, tokenBefore);
    ASSERT_TRUE(st().config.has_value());
    EXPECT_EQ(st().config->version, configBefore);
    EXPECT_EQ(app->country(), QStringLiteral("NL"));
    EXPECT_EQ(currentLang(), Lang::en);
    // Automatic connection is on, but the trusted Wi-Fi rule keeps the VPN off at start.
    ASSERT_TRUE(driver.until([&] {
        return loggedCount(
                   QStringLiteral("Wi-Fi: доверенная сеть — не подключаемся при запуске")) == 1;
    })) << log->lines().join(u'\n').toStdString();
    ASSERT_TRUE(driver.settle());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_TRUE(api->calls.contains(QStringLiteral("account"))) << "the first refresh ran";
}

}  // namespace

namespace {

TEST_F(CoreIntegrationTest, InstallerRefusedForPermissionIsStartedAgainFromTheSameDownload) {
    // The simulator offers build 22, version 0.7.0, with a 4096-byte installer; the downloaded
    // file is named from that version and build.
    server().setUpdate(
        {{"file", "setup.exe"}, {"version", "0.7.0"}, {"build", 22}, {"create_size", 4096}});
    system.updatesFolder = QDir(tmp.path()).filePath(QStringLiteral("updates"));
    ASSERT_TRUE(QDir().mkpath(system.updatesFolder));
    const QString installer = system.updatesFolder + QStringLiteral("/nolvara-0.7.0-22.exe");
    startController();
    // The sign-in's refresh finds the new build and downloads it ahead of time.
    signIn();
    ASSERT_TRUE(driver.until([&] {
        return std::count(events.begin(), events.end(), AppEvent::updateReady) == 1;
    })) << log->lines().join(u'\n').toStdString();
    EXPECT_EQ(QFileInfo(installer).size(), 4096);

    // Writes the result into the caller's bool; the references stay valid because driver.finish
    // runs the task to its end before returning.
    auto install = [](AppController& controller, bool& started) -> QCoro::Task<void> {
        started = co_await controller.installUpdate();
    };
    bool started = true;
    // The first start is refused for lack of permission, which must leave an update error and
    // report not started.
    system.installResult = InstallResult::needPermission;
    ASSERT_EQ(driver.finish(install(*app, started)), QString());
    EXPECT_FALSE(started);
    EXPECT_TRUE(st().updateError.has_value());

    // The user allows it and taps the button again: the same verified file is started.
    system.installResult = InstallResult::started;
    ASSERT_EQ(driver.finish(install(*app, started)), QString());
    EXPECT_TRUE(started) << st().updateError.value_or(QString()).toStdString();
    // Both attempts started the same file, with no new download in between.
    EXPECT_EQ(system.installed, (QStringList{installer, installer}));
    int downloads = 0;
    for (const auto& request : server().requests()) {
        downloads += text(request.value("path", DevServer::Json())) == "/downloads/setup.exe";
    }
    // Only one request fetched the installer, so the second attempt reused the verified download.
    EXPECT_EQ(downloads, 1);
}

}  // namespace
