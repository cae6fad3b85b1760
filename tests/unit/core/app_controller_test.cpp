/*
 * Drives AppController through the shared fixture, with a fake engine, firewall, API, platform
 * store and system probes, and a virtual clock. The tests cover start-up, connecting, fallback and
 * backoff, health checks and reconnection, server sync, sign-out, kill switch, split tunnelling
 * and Wi-Fi rules. clock.advance runs timers and resumed tasks in virtual time, so delays are
 * checked to the millisecond. Gates hold fake calls open so that overlapping operations can be
 * tested. Tests that loop over cases drop the controller and renew the shared secure state and the
 * platform store on each pass, so no case sees another's values.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/async.h"
#include "core/app_controller.h"
#include "support/core_fakes.h"
#include "unit/core/core_fixture.h"

using namespace nolvara;
using namespace nolvara::testing_fakes;
using namespace std::chrono_literals;

namespace {

// The text form of a boolean in the store; the strict-read test shows that only "true" and "false"
// are accepted.
QString boolText(bool v) {
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

// The controller tests of start-up, connection, health, sync, kill switch, split and Wi-Fi: the
// shared fixture with the kill switch chosen per test (`started(false)`: no firewall).
class CoreTest : public ControllerFixture {
protected:
    // Firewall support must be set before the fixture builds the controller, because that is when
    // it is read.
    void make(bool withFirewall = true) {
        firewallSupported = withFirewall;
        ControllerFixture::make();
    }

    // Builds the controller and runs init. Stored values must be seeded before this call, since
    // init reads them.
    void started(bool withFirewall = true) {
        make(withFirewall);
        finish(app->init());
    }
};

// --- start-up and settings ------------------------------------------------------------------

TEST_F(CoreTest, FirstStartGivesDefaults) {
    started();
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    EXPECT_EQ(st().protocol, VpnProtocol::automatic);
    EXPECT_TRUE(st().killSwitch);
    EXPECT_FALSE(st().killSwitchAlways);
    EXPECT_TRUE(st().lanAccess);
    EXPECT_TRUE(st().autoUpdate);
    EXPECT_TRUE(st().useProfile);
    EXPECT_FALSE(st().autoConnect);
    EXPECT_TRUE(st().domains.isEmpty() && st().onlyApps.isEmpty() && st().trustedWifi.isEmpty());
    EXPECT_TRUE(st().backoff.empty() && st().serverIps.empty());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_TRUE(
        logged(QStringLiteral("запуск: 0.6.9 (21), windows, страна не определена, "
                              "профиль —")));
    EXPECT_GE(notifications, 1);
}

TEST_F(CoreTest, RememberedRouteOverridesCountryChoice) {
    system.detectedCountry = QStringLiteral("DE");
    // A stored api_path wins over the route the detected country would give, while the country is
    // still passed to the API.
    platform->values[QStringLiteral("api_path")] = QStringLiteral("cdn");
    started();
    EXPECT_EQ(api->preferredPath(), ApiPath::cdn);
    EXPECT_EQ(api->country(), QStringLiteral("DE"));
}

TEST_F(CoreTest, KillSwitchIsOffWithoutFirewallEvenWhenStoredOn) {
    platform->values[QStringLiteral("kill_switch")] = QStringLiteral("true");
    started(false);
    EXPECT_FALSE(st().killSwitch);
}

TEST_F(CoreTest, StoredValuesAreReadStrictly) {
    struct Case {
        const char* key;
        const char* value;
        std::function<bool(const AppController::State&)> expected;
    };
    // Each check holds when the value is rejected and the default kept, or when it is accepted.
    // Booleans are read only as true/false and protocols only in lower case. Lists must hold only
    // strings, server_ips needs array values, and backoff needs a numeric fails count.
    const std::vector<Case> cases = {
        {"kill_switch", "no", [](const auto& s) { return s.killSwitch; }},
        {"kill_switch", "false", [](const auto& s) { return !s.killSwitch; }},
        {"auto_connect", "yes", [](const auto& s) { return !s.autoConnect; }},
        {"auto_connect", "true", [](const auto& s) { return s.autoConnect; }},
        {"protocol", "XHTTP", [](const auto& s) { return s.protocol == VpnProtocol::automatic; }},
        {"protocol", "xhttp", [](const auto& s) { return s.protocol == VpnProtocol::xhttp; }},
        {"split_domains", R"(["a.test", 1])", [](const auto& s) { return s.domains.isEmpty(); }},
        {"split_domains", R"({"a": "b"})", [](const auto& s) { return s.domains.isEmpty(); }},
        {"split_ips", R"(["10.0.0.0/8"])",
         [](const auto& s) { return s.ips == QStringList{QStringLiteral("10.0.0.0/8")}; }},
        {"lan_access", "0", [](const auto& s) { return s.lanAccess; }},
        {"server_ips", R"({"a.test": ["1.2.3.4"], "b.test": "5.6.7.8"})",
         [](const auto& s) { return s.serverIps.empty(); }},
        {"server_ips", R"({"a.test": ["1.2.3.4"]})",
         [](const auto& s) { return s.serverIps.size() == 1; }},
        {"transport_backoff", R"({"reality h": {"fails": "1", "until": "2026-01-05T09:00:00Z"}})",
         [](const auto& s) { return s.backoff.empty(); }},
        {"transport_backoff", R"({"reality h": {"fails": 2, "until": "2026-01-05T09:10:00.000Z"}})",
         [](const auto& s) {
             return s.backoff.size() == 1 && s.backoff.begin()->second.fails == 2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The controller is dropped before its store and the shared secure state are replaced, so
        // each case starts from a fresh start-up.
        app.reset();
        SecureStore::resetSharedStateForTesting();
        platform = std::make_shared<MemoryPlatformStore>();
        platform->values[QString::fromLatin1(c.key)] = QString::fromUtf8(c.value);
        started();
        EXPECT_TRUE(c.expected(st()));
    }
}

TEST_F(CoreTest, BrokenStoredConfigIsDeletedAndLegacyKeyRemoved) {
    platform->values[QStringLiteral("device_token")] = QStringLiteral("tok");
    // A token with unreadable config keeps the device signed in but without settings. The broken
    // config and the old wg_private_key are both deleted.
    platform->values[QStringLiteral("config")] = QStringLiteral("{not json");
    platform->values[QStringLiteral("wg_private_key")] = QStringLiteral("old");
    platform->values[QStringLiteral("language")] = QStringLiteral("en");
    started();
    EXPECT_EQ(st().phase, AppPhase::signedIn);
    EXPECT_FALSE(st().config);
    EXPECT_EQ(platform->values.count(QStringLiteral("config")), 0u);
    EXPECT_EQ(platform->values.count(QStringLiteral("wg_private_key")), 0u);

    // No settings yet: connecting reports it and leaves the tunnel alone.
    api->onConfig = [](QString, std::optional<QString>) -> QCoro::Task<std::optional<VpnConfig>> {
        // Status 0 stands for a network failure. The co_return after the throw is there only so
        // that the lambda is a coroutine.
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("down"));
        co_return std::nullopt;
    };
    finish(app->refresh());
    EXPECT_TRUE(st().serverUnreachable);
    finish(app->connect());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_EQ(st().lastError,
              QStringLiteral("Cannot reach the control server and there are no saved settings"));
    EXPECT_EQ(st().failStage, QStringLiteral("connect"));
    // With no config at all, the engine is never called.
    EXPECT_TRUE(engine->calls.isEmpty());
}

TEST_F(CoreTest, AdoptsTunnelRunningAtStart) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    make();
    // The fake tunnel is already up before init, so init takes it over as connected without
    // calling start.
    engine->setRunning();
    finish(app->init());
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_TRUE(st().connectedSince);
    EXPECT_FALSE(st().userStopped);
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 0);
    // The first health check runs 45 s after that.
    clock.advance(45s);
    EXPECT_EQ(count(engine->calls, QStringLiteral("check")), 1);
}

// --- connection -----------------------------------------------------------------------------

TEST_F(CoreTest, ConnectPutsBlockFirstThenLiftsTemporaryRules) {
    signedInWith(makeConfig({QStringLiteral("node.test")}));
    // node.test resolves to one address and cdn.test to two. All three, IPv4 and IPv6 alike, are
    // passed to the firewall as allowed servers.
    system.hosts[QStringLiteral("node.test")] = {QStringLiteral("9.9.9.9")};
    system.hosts[QStringLiteral("cdn.test")] = {QStringLiteral("2001:db8::1"),
                                                QStringLiteral("8.8.4.4")};
    started();
    firewall->calls.clear();
    finish(app->connect());
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_FALSE(st().connectStep);
    EXPECT_EQ(st().transport, Transport::reality);
    EXPECT_FALSE(st().blockActive);
    EXPECT_EQ(events, std::vector<AppEvent>{AppEvent::connected});
    // The block is enabled with the server addresses, then tunnelUp lifts the temporary rules once
    // the tunnel is up, so blockActive ends false.
    EXPECT_EQ(firewall->calls,
              (QStringList{QStringLiteral("enable lan=1 servers=9.9.9.9,2001:db8::1,8.8.4.4"),
                           QStringLiteral("enabled"), QStringLiteral("tunnelUp")}));
    // Resolved addresses are stored per host as JSON.
    EXPECT_EQ(platform->values[QStringLiteral("server_ips")],
              QStringLiteral(R"({"cdn.test":["2001:db8::1","8.8.4.4"],"node.test":["9.9.9.9"]})"));
    EXPECT_TRUE(logged(QStringLiteral("подключение: reality, сервер n1")));
    EXPECT_TRUE(logged(QStringLiteral("подключено: reality")));
    // A name host gets no exit check.
    EXPECT_TRUE(engine->exits.first().isEmpty());
}

TEST_F(CoreTest, FallsBackThenGivesUpWithLastMessage) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started(false);
    // Reality fails first, then xhttp, so lastError and failDetail come from the last attempt.
    engine->starts = {StartScript{QStringLiteral("reality broke"), {}},
                      StartScript{QStringLiteral("xhttp broke"), {}}};
    std::vector<ConnectStep> steps;
    // Records each connect step as changed fires. Reality goes through protecting, connecting and
    // checking; the switch to xhttp adds fallback and then checking again.
    QObject::connect(app.get(), &AppController::changed, [&] {
        if (st().connectStep) {
            steps.push_back(*st().connectStep);
        }
    });
    finish(app->connect());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_FALSE(st().transport);
    EXPECT_EQ(st().lastTransport, Transport::xhttp);
    EXPECT_EQ(st().lastError, QStringLiteral("Could not connect: xhttp broke"));
    EXPECT_EQ(st().failDetail, QStringLiteral("xhttp: xhttp broke"));
    EXPECT_EQ(steps, (std::vector<ConnectStep>{ConnectStep::protecting, ConnectStep::connecting,
                                               ConnectStep::checking, ConnectStep::fallback,
                                               ConnectStep::checking}));
    // A failed connect raises no events.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(engine->exits.first(), QSet<QString>{QStringLiteral("1.2.3.4")});
    EXPECT_TRUE(
        logged(QStringLiteral("reality: не подключился 1 раз подряд — пробуем последним 1 мин")));
    // Each failed transport gets its own backoff entry.
    EXPECT_EQ(st().backoff.size(), 2u);

    // Both waiting: the plain order.
    const NodeConfig n = *app->node();
    // Both entries are still waiting, so neither is moved last and the order stays reality, xhttp.
    EXPECT_EQ(app->_transportOrder(n), (QList<Transport>{Transport::reality, Transport::xhttp}));

    // Reality fails again, xhttp works: reality goes last for two minutes.
    engine->starts = {StartScript{QStringLiteral("reality broke"), {}}};
    finish(app->connect());
    EXPECT_EQ(st().status, VpnStatus::connected);
    // xhttp's success clears its entry. Reality keeps its entry, now with two fails, which puts it
    // last for two minutes.
    EXPECT_EQ(st().backoff.size(), 1u);
    finish(app->disconnect());
    EXPECT_EQ(app->_transportOrder(n), (QList<Transport>{Transport::xhttp, Transport::reality}));
    // 121 s is past the two-minute wait, so reality is first again.
    clock.advance(121s);
    EXPECT_EQ(app->_transportOrder(n), (QList<Transport>{Transport::reality, Transport::xhttp}));
}

TEST_F(CoreTest, BackoffGrowsToThirtyMinutesAndSuccessClearsIt) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}, false));
    platform->values[QStringLiteral("protocol")] = QStringLiteral("reality");
    started(false);
    // The wait after n fails is 2^(n-1) minutes, capped at 30: 1, 2, 4, 8, 16, then 30 instead of
    // 32 and again instead of 64.
    const int expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (int i = 0; i < 7; ++i) {
        engine->starts = {StartScript{QStringLiteral("no"), {}}};
        finish(app->connect());
        // Backoff entries are keyed by transport and host.
        const auto& entry = st().backoff.at(QStringLiteral("reality 1.2.3.4"));
        EXPECT_EQ(entry.fails, i + 1);
        EXPECT_EQ(clock.now().secsTo(entry.until), expected[i] * 60) << i;
    }
    EXPECT_TRUE(platform->values[QStringLiteral("transport_backoff")].contains(
        QStringLiteral(R"("fails":7)")));
    // No failing script is queued now, so the start succeeds, and the success empties the map and
    // stores {}.
    finish(app->connect());
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_TRUE(st().backoff.empty());
    EXPECT_EQ(platform->values[QStringLiteral("transport_backoff")], QStringLiteral("{}"));
}

TEST_F(CoreTest, OfflineFailureAddsNoBackoff) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}, false));
    started(false);
    // While the system is offline, the failure is not counted against the transport: no backoff
    // entry and no log line with a wait in minutes.
    system.online = false;
    engine->starts = {StartScript{QStringLiteral("no"), {}}};
    finish(app->connect());
    EXPECT_TRUE(st().backoff.empty());
    EXPECT_FALSE(logged(QStringLiteral("мин")));
}

TEST_F(CoreTest, DisconnectDuringKillSwitchPreparationWaitsForIt) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started();
    firewall->calls.clear();
    // The gate holds the firewall enable open, so the connect stops inside the kill-switch
    // preparation.
    firewall->enableGate = std::make_shared<Gate>();
    auto connecting = run(app->connect());
    // The disconnect cannot stop anything yet. It waits, with status disconnecting.
    auto disconnecting = run(app->disconnect());
    EXPECT_FALSE(connecting.done());
    EXPECT_FALSE(disconnecting.done());
    EXPECT_EQ(st().status, VpnStatus::disconnecting);
    EXPECT_TRUE(engine->calls.isEmpty());  // not stopped before the preparation ends

    // Opening the gate and running the clock lets both tasks end. The connect sees the disconnect
    // and never starts the engine, and the rules are removed only after enable has returned.
    firewall->enableGate->open();
    clock.advance(0ms);
    EXPECT_TRUE(connecting.done() && disconnecting.done());
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 0);
    EXPECT_EQ(engine->running, 0);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_FALSE(st().blockActive);
    EXPECT_FALSE(firewall->rules);
    // enable finished before the disable of the disconnect.
    EXPECT_LT(firewall->calls.indexOf(QStringLiteral("enabled")),
              firewall->calls.indexOf(QStringLiteral("disable")));
    // Only one event, disconnected; connected is never raised.
    EXPECT_EQ(events, std::vector<AppEvent>{AppEvent::disconnected});
}

TEST_F(CoreTest, DisconnectDuringEngineStartStopsLateTunnel) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started(false);
    auto gate = std::make_shared<Gate>();
    // The start hangs on the gate, which leaves the connect at the checking step.
    engine->starts = {StartScript{std::nullopt, gate}};
    auto connecting = run(app->connect());
    EXPECT_EQ(st().connectStep, ConnectStep::checking);
    finish(app->disconnect());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    // The late start completes after the disconnect. The controller stops that tunnel instead of
    // marking it connected.
    gate->open();
    clock.advance(0ms);
    EXPECT_TRUE(connecting.done());
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_FALSE(st().connectedSince);
    EXPECT_EQ(engine->running, 0);
    EXPECT_EQ(engine->calls.last(), QStringLiteral("stop"));
    EXPECT_EQ(events, std::vector<AppEvent>{AppEvent::disconnected});
    clock.advance(120s);  // no health watch, no reconnection left behind
    EXPECT_EQ(count(engine->calls, QStringLiteral("check")), 0);
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1);
}

TEST_F(CoreTest, SecondConnectWhileConnectingIsIgnored) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started(false);
    auto gate = std::make_shared<Gate>();
    engine->starts = {StartScript{std::nullopt, gate}};
    auto first = run(app->connect());
    // The second connect returns while the first still waits on its gate, so the engine starts
    // only once.
    finish(app->connect());
    gate->open();
    clock.advance(0ms);
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1);
    EXPECT_EQ(st().status, VpnStatus::connected);
}

TEST_F(CoreTest, KillSwitchPolicyOnDisconnect) {
    struct Case {
        bool always;
        bool rulesAfter;
    };
    // With kill_switch_always off, the rules are removed on disconnect. With it on, they stay and
    // blockActive reports them.
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.always);
        app.reset();
        SecureStore::resetSharedStateForTesting();
        platform = std::make_shared<MemoryPlatformStore>();
        signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
        platform->values[QStringLiteral("kill_switch_always")] =
            c.always ? QStringLiteral("true") : QStringLiteral("false");
        started();
        finish(app->connect());
        ASSERT_EQ(st().status, VpnStatus::connected);
        // While connected, the block is lifted in both cases.
        EXPECT_FALSE(st().blockActive);
        finish(app->disconnect());
        EXPECT_EQ(firewall->rules, c.rulesAfter);
        EXPECT_EQ(st().blockActive, c.rulesAfter);
        EXPECT_EQ(engine->running, 0);
    }
}

TEST_F(CoreTest, SelectingAnotherNodeReconnectsWithoutDisconnectEvent) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4"), QStringLiteral("5.6.7.8")}));
    started(false);
    finish(app->selectNode(QStringLiteral("n1")));
    EXPECT_EQ(platform->values[QStringLiteral("node_id")], QStringLiteral("n1"));
    finish(app->connect());
    // Counts store writes, to show that choosing the current node again writes nothing.
    const int written = platform->calls.size();
    finish(app->selectNode(QStringLiteral("n1")));  // same node: nothing
    EXPECT_EQ(platform->calls.size(), written);
    // Switching node while connected restarts on n2's address. It gives a second connected event
    // and no log line for a user disconnect.
    finish(app->selectNode(QStringLiteral("n2")));
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_EQ(engine->exits.last(), QSet<QString>{QStringLiteral("5.6.7.8")});
    EXPECT_EQ(events, (std::vector<AppEvent>{AppEvent::connected, AppEvent::connected}));
    EXPECT_FALSE(logged(QStringLiteral("отключено пользователем")));
}

// --- health and reconnection ----------------------------------------------------------------

TEST_F(CoreTest, HealthCheckOutcomes) {
    struct Case {
        std::deque<bool> checks;
        bool online;
        int checksMade;
        bool dropped;
    };
    // Fields per case: the queued check results, whether the system is online, how many checks are
    // expected, and whether the tunnel drops. One failed check is retried. Two failures drop the
    // tunnel only while online; offline, the first failure gets neither a retry nor a drop.
    const std::vector<Case> cases = {
        {{true}, true, 1, false},
        {{false, true}, true, 2, false},
        {{false, false}, false, 1, false},
        {{false, false}, true, 2, true},
    };
    for (const auto& c : cases) {
        // The trace encodes the case as checks*10 + dropped; for example, 21 means two checks and
        // a drop.
        SCOPED_TRACE(c.checksMade * 10 + c.dropped);
        app.reset();
        SecureStore::resetSharedStateForTesting();
        platform = std::make_shared<MemoryPlatformStore>();
        events.clear();
        system.online = true;
        signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
        started();
        finish(app->connect());
        engine->checks = c.checks;
        engine->calls.clear();
        system.online = c.online;
        // The first check is due at 45 s, and a retry falls within the next 10 s.
        clock.advance(45s);
        clock.advance(10s);
        EXPECT_EQ(count(engine->calls, QStringLiteral("check")), c.checksMade);
        const bool wasDropped =
            std::find(events.begin(), events.end(), AppEvent::dropped) != events.end();
        EXPECT_EQ(wasDropped, c.dropped);
        if (c.dropped) {
            EXPECT_EQ(st().status, VpnStatus::disconnected);
            // After a drop the block stays on, the failure adds a backoff entry, and reconnection
            // attempt 1 is pending.
            EXPECT_TRUE(st().blockActive);
            EXPECT_TRUE(firewall->rules);
            EXPECT_EQ(engine->running, 0);
            EXPECT_EQ(st().backoff.count(QStringLiteral("reality 1.2.3.4")), 1u);
            EXPECT_TRUE(app->reconnecting());
            EXPECT_EQ(st().reconnectAttempt, 1);
            EXPECT_EQ(st().failDetail, QStringLiteral("reality: туннель не отвечает"));
            // The first reconnection fires 2 s later and succeeds, which raises restored and
            // resets the attempt count.
            clock.advance(2s);
            EXPECT_EQ(st().status, VpnStatus::connected);
            EXPECT_EQ(events.back(), AppEvent::restored);
            EXPECT_EQ(st().reconnectAttempt, 0);
        } else {
            EXPECT_EQ(st().status, VpnStatus::connected);
        }
    }
}

TEST_F(CoreTest, CrashBlocksBeforeReconnectingAndReconnectsFive) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}, false));
    started();
    finish(app->connect());
    // The fake reports this reason when it dies, and the reason shows up in failDetail.
    engine->reason = QStringLiteral("exit code 1");
    firewall->calls.clear();
    // Five failing starts are queued, so every reconnection attempt fails.
    for (int i = 0; i < 5; ++i) {
        engine->starts.push_back(StartScript{QStringLiteral("down"), {}});
    }
    engine->die();
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_TRUE(st().blockActive);
    // The first firewall call after the crash is enable: the block goes up before any
    // reconnection.
    EXPECT_EQ(firewall->calls.first().left(6), QStringLiteral("enable"));
    EXPECT_EQ(events, (std::vector<AppEvent>{AppEvent::connected, AppEvent::dropped}));
    EXPECT_EQ(st().failDetail, QStringLiteral("reality: туннель оборвался (exit code 1)"));
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1);

    // Delays double from 2 s: 2, 4, 8, 16, 32. Each attempt fires exactly at its delay and not 1
    // ms earlier.
    const int delays[] = {2, 4, 8, 16, 32};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(logged(
            QStringLiteral("переподключение через %1 с (попытка %2)").arg(delays[i]).arg(i + 1)));
        clock.advance(std::chrono::seconds(delays[i]) - 1ms);
        EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1 + i);
        clock.advance(1ms);
        EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 2 + i);
    }
    // After the fifth failed attempt the controller gives up. It raises gaveUp and sets an error,
    // nothing is pending, and no start follows over the next ten minutes; the six starts are the
    // first one plus five retries.
    EXPECT_EQ(events.back(), AppEvent::gaveUp);
    EXPECT_EQ(st().lastError,
              QStringLiteral("Connection lost. Check your internet and connect again."));
    EXPECT_FALSE(app->reconnecting());
    clock.advance(600s);
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 6);
}

TEST_F(CoreTest, TunnelFailingDuringConnectIsNotADrop) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}, false));
    started();
    engine->starts = {StartScript{QStringLiteral("tunnel program ended"), {}}};
    finish(app->connect());
    // A tunnel that fails during the connect counts as a connect failure: no dropped event and no
    // reconnection.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(st().lastError, QStringLiteral("Could not connect: tunnel program ended"));
    EXPECT_FALSE(app->reconnecting());
    // The rules put in force by the connect stay; the state says so.
    EXPECT_TRUE(st().blockActive);
}

TEST_F(CoreTest, DisconnectStopsPendingReconnection) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}, false));
    started(false);
    finish(app->connect());
    // The dying tunnel leaves a reconnection pending. The disconnect must cancel it, so no start
    // follows in the next 100 s.
    engine->die();
    ASSERT_TRUE(app->reconnecting());
    finish(app->disconnect());
    EXPECT_FALSE(app->reconnecting());
    clock.advance(100s);
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1);
}

// --- server synchronisation -----------------------------------------------------------------

TEST_F(CoreTest, OverlappingRefreshesLaterAnswerWins) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started(false);
    auto firstGate = std::make_shared<Gate>();
    auto secondGate = std::make_shared<Gate>();
    // Each refresh takes the next answer in turn: v2 for the first, v3 for the second.
    std::deque<std::pair<std::shared_ptr<Gate>, VpnConfig>> answers = {
        {firstGate, makeConfig({QStringLiteral("10.0.0.1")}, true, QStringLiteral("v2"))},
        {secondGate, makeConfig({QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")}, true,
                                QStringLiteral("v3"))}};
    api->onConfig = [&answers](QString,
                               std::optional<QString>) -> QCoro::Task<std::optional<VpnConfig>> {
        auto [gate, config] = answers.front();
        answers.pop_front();
        co_await gate->wait();
        co_return config;
    };
    auto first = run(app->refresh());
    auto second = run(app->refresh());
    // The second answer arrives first and the first one after it. The later arrival, v2, ends up
    // both in state and in the store.
    secondGate->open();
    clock.advance(0ms);
    firstGate->open();
    clock.advance(0ms);
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(st().config->version, QStringLiteral("v2"));
    EXPECT_EQ(VpnConfig::fromJsonText(platform->values[QStringLiteral("config")].toUtf8()).version,
              QStringLiteral("v2"));
    EXPECT_FALSE(st().serverUnreachable);
}

TEST_F(CoreTest, UnauthorizedMidRefreshSignsOut) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    platform->values[QStringLiteral("node_id")] = QStringLiteral("n1");
    started();
    EXPECT_EQ(st().nodeId, QStringLiteral("n1"));
    finish(app->connect());
    auto gate = std::make_shared<Gate>();
    // The account call is held on the gate, then answers 401 while the tunnel is connected.
    api->onAccount = [gate](QString) -> QCoro::Task<AccountState> {
        co_await gate->wait();
        throw ApiException(401, QStringLiteral("unauthorized"), QStringLiteral("gone"));
    };
    auto refreshing = run(app->refresh());
    EXPECT_FALSE(refreshing.done());
    gate->open();
    clock.advance(0ms);
    EXPECT_TRUE(refreshing.done());
    // A 401 signs the device out: token, device id and config are deleted, the tunnel and the
    // rules are stopped, and the engine is told to forget.
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    EXPECT_FALSE(st().deviceToken);
    EXPECT_FALSE(st().config);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_EQ(engine->running, 0);
    EXPECT_FALSE(firewall->rules);
    EXPECT_EQ(st().lastError, QStringLiteral("This device was removed from the account. Sign in "
                                             "again with an activation code."));
    for (const char* key : {"device_token", "device_id", "config"}) {
        EXPECT_EQ(platform->values.count(QString::fromLatin1(key)), 0u) << key;
    }
    // Settings of the user survive the sign-out.
    EXPECT_EQ(platform->values[QStringLiteral("node_id")], QStringLiteral("n1"))
        << platform->calls.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(engine->calls.contains(QStringLiteral("forget")));
    // Nothing periodic runs while signed out.
    const int asked = api->calls.size();
    clock.advance(2000s);
    EXPECT_EQ(api->calls.size(), asked);
}

TEST_F(CoreTest, AccountWithoutAnswerRetriesOnce) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    make(false);
    int accounts = 0;
    // Every account call fails with a network error; the co_return is there only so that the
    // lambda is a coroutine.
    api->onAccount = [&accounts](QString) -> QCoro::Task<AccountState> {
        ++accounts;
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("down"));
        co_return AccountState{};
    };
    finish(app->init());
    EXPECT_EQ(accounts, 1);
    EXPECT_TRUE(st().accountLoadFailed);
    // Exactly one retry after 10 s, then none over the next 100 s.
    clock.advance(10s);
    EXPECT_EQ(accounts, 2);
    clock.advance(100s);
    EXPECT_EQ(accounts, 2);
    EXPECT_EQ(st().failStage, QStringLiteral("account"));
}

TEST_F(CoreTest, RefusalsOfSettings) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    started(false);
    // A 403 refusal does not mark the server unreachable. Its message becomes accessMessage and
    // stops connecting before any engine start.
    api->onConfig = [](QString, std::optional<QString>) -> QCoro::Task<std::optional<VpnConfig>> {
        throw ApiException(403, QStringLiteral("subscription_expired"), QStringLiteral("Paid up?"));
        co_return std::nullopt;
    };
    finish(app->refresh());
    EXPECT_EQ(st().accessMessage, QStringLiteral("Paid up?"));
    EXPECT_FALSE(st().serverUnreachable);
    finish(app->connect());
    EXPECT_EQ(st().lastError, QStringLiteral("Paid up?"));
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 0);

    // An empty answer means the settings are unchanged: the saved config stays and the access
    // message is cleared.
    api->onConfig = [](QString, std::optional<QString>) -> QCoro::Task<std::optional<VpnConfig>> {
        co_return std::nullopt;
    };
    finish(app->refresh());
    EXPECT_FALSE(st().accessMessage);
    EXPECT_TRUE(logged(QStringLiteral("настройки: без изменений")));
    EXPECT_TRUE(st().config);
}

TEST_F(CoreTest, SignOutKeepsUserSettings) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    platform->values[QStringLiteral("split_domains")] = QStringLiteral(R"(["a.test"])");
    started();
    finish(app->connect());
    // A user sign-out also asks the server to delete this device. split_domains stays both in
    // state and in the store.
    finish(app->signOut());
    EXPECT_TRUE(api->calls.contains(QStringLiteral("deleteDevice self")));
    EXPECT_EQ(st().phase, AppPhase::signedOut);
    EXPECT_EQ(engine->running, 0);
    EXPECT_FALSE(firewall->rules);
    EXPECT_EQ(st().domains, QStringList{QStringLiteral("a.test")});
    EXPECT_EQ(platform->values.count(QStringLiteral("split_domains")), 1u);
}

TEST_F(CoreTest, LeftoverRulesAtStart) {
    struct Case {
        bool autoConnect;
        bool rulesKept;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.autoConnect);
        app.reset();
        SecureStore::resetSharedStateForTesting();
        platform = std::make_shared<MemoryPlatformStore>();
        signedInWith(makeConfig({QStringLiteral("node.test")}));
        platform->values[QStringLiteral("auto_connect")] = boolText(c.autoConnect);
        make();
        // Rules left over from before start-up are active. Without auto-connect, init removes
        // them. With it, they stay while the connect waits on the gate.
        firewall->rules = true;
        auto gate = std::make_shared<Gate>();
        engine->starts = {StartScript{std::nullopt, gate}};
        finish(app->init());
        EXPECT_EQ(firewall->calls.contains(QStringLiteral("disable")), !c.rulesKept);
        if (c.autoConnect) {
            // The carried-over block stays; the connect does not resolve names again.
            EXPECT_TRUE(system.resolved.isEmpty());
            EXPECT_EQ(st().status, VpnStatus::connecting);
            gate->open();
            clock.advance(0ms);
            EXPECT_EQ(st().status, VpnStatus::connected);
            EXPECT_FALSE(st().blockActive);
            EXPECT_FALSE(st().blockCarriedOver);
        } else {
            EXPECT_FALSE(st().blockActive);
        }
    }
}

}  // namespace

namespace {

// Thousands of random user actions, tunnel failures and timer runs in virtual time; after each
// step the state must stay consistent.
TEST_F(CoreTest, SoakKeepsInvariants) {
    // Two nodes, one given by address and one by name, so that both kinds of host are used.
    signedInWith(makeConfig({QStringLiteral("1.2.3.4"), QStringLiteral("node.test")}));
    system.hosts[QStringLiteral("node.test")] = {QStringLiteral("9.9.9.9")};
    started();
    // A fixed seed makes a failing step repeat on every run.
    std::mt19937 random(20261216);
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<Shared<void>> running;
    // Returns a value from 0 to n-1.
    auto pick = [&random](int n) { return static_cast<int>(random() % n); };

    for (int step = 0; step < 4000; ++step) {
        // Twelve outcomes: connects are twice as likely (0 and 1), and 10 and 11 fall to default,
        // a clock jump of up to 59 s.
        switch (pick(12)) {
            case 0:
            case 1: {
                StartScript script;
                // One in three queued starts fails, and one in four hangs on a gate until a later
                // step opens it.
                if (pick(3) == 0) {
                    script.failure = QStringLiteral("fail");
                }
                if (pick(4) == 0) {
                    script.gate = std::make_shared<Gate>();
                    gates.push_back(script.gate);
                }
                engine->starts.push_back(script);
                running.push_back(run(app->connect()));
                break;
            }
            case 2: {
                running.push_back(run(app->disconnect()));
                break;
            }
            case 3:
                // Only a connected tunnel is made to die.
                if (engine->status() == VpnStatus::connected) {
                    engine->die();
                }
                break;
            case 4:
                engine->checks.push_back(pick(2) == 0);
                // Queues a health-check result and sets the system online three times in four.
                system.online = pick(4) != 0;
                break;
            case 5:
                if (!gates.empty()) {
                    const int i = pick(static_cast<int>(gates.size()));
                    auto gate = gates[i];
                    gates.erase(gates.begin() + i);
                    gate->open();
                }
                break;
            case 6:
                running.push_back(run(
                    app->selectNode(pick(2) == 0 ? QStringLiteral("n1") : QStringLiteral("n2"))));
                break;
            case 7:
                running.push_back(run(app->setLanAccess(pick(2) == 0)));
                break;
            case 8:
                running.push_back(run(app->setKillSwitchAlways(pick(2) == 0)));
                break;
            case 9:
                // One time in five, the next firewall enable is set to fail; otherwise it
                // succeeds.
                firewall->enableFailure =
                    pick(5) == 0 ? std::optional<QString>(QStringLiteral("no")) : std::nullopt;
                break;
            default:
                clock.advance(std::chrono::seconds(pick(60)));
                break;
        }
        // Runs whatever is ready at the current time before the invariants are checked.
        clock.advance(0ms);
        const auto& s = st();
        SCOPED_TRACE(step);
        // Invariants: a connect step only while connecting, connectedSince only while connected
        // and always set then, no block while connected, and the attempt count never above
        // kMaxReconnects.
        if (s.connectStep) {
            ASSERT_EQ(s.status, VpnStatus::connecting);
        }
        if (s.connectedSince) {
            ASSERT_EQ(s.status, VpnStatus::connected);
        }
        if (s.status == VpnStatus::connected) {
            ASSERT_FALSE(s.blockActive);
            ASSERT_FALSE(s.connectedSince == std::nullopt);
        }
        ASSERT_LE(s.reconnectAttempt, AppController::kMaxReconnects);
    }

    // Let everything settle, then a disconnect leaves no tunnel behind.
    for (auto& gate : gates) {
        gate->open();
    }
    // With the scripts cleared, later starts succeed, and the hour-long advances cover every
    // reconnection delay.
    engine->starts.clear();
    clock.advance(3600s);
    finish(app->disconnect());
    clock.advance(3600s);
    EXPECT_EQ(engine->running, 0);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_FALSE(app->reconnecting());
    for (const auto& r : running) {
        EXPECT_TRUE(r.done());
    }
}

TEST_F(CoreTest, SplitMergesProfileAndUserLists) {
    VpnConfig config = makeConfig({QStringLiteral("1.2.3.4")});
    Json raw = config.raw;
    // The config carries profiles and pins RU, though the detected country is KZ. RU sets xhttp
    // and a list of direct domains.
    raw["profiles"] = {
        {"RU", {{"transport", "xhttp"}, {"direct", {{"domains", Json::array({"example.com"})}}}}},
        {"default", {{"transport", "reality"}, {"api_path", "cdn"}}}};
    raw["profile"] = "RU";
    config = VpnConfig::fromJson(raw);
    signedInWith(config);
    system.detectedCountry = QStringLiteral("KZ");
    platform->values[QStringLiteral("split_domains")] =
        QStringLiteral(R"(["example.com", "пример.рф"])");
    started(false);

    EXPECT_TRUE(app->profilePinned());
    EXPECT_EQ(app->profile()->key, QStringLiteral("RU"));
    EXPECT_EQ(app->effectiveProtocol(), VpnProtocol::xhttp);
    // The user list is merged with the profile's. example.com appears once, and the Cyrillic
    // domain is kept in its ASCII form.
    EXPECT_EQ(app->split().domains, (QStringList{QStringLiteral("example.com"),
                                                 QStringLiteral("xn--e1afmkfd.xn--p1ai")}));

    finish(app->connect());
    EXPECT_EQ(st().transport, Transport::xhttp);
    // Turning the profile off keeps the user's two domains and restarts the connected tunnel.
    finish(app->setSplit(false, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(platform->values[QStringLiteral("split_profile")], QStringLiteral("false"));
    EXPECT_EQ(app->split().domains.size(), 2);
    // A connected tunnel restarts with the new lists.
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 2);
    EXPECT_EQ(st().status, VpnStatus::connected);

    // Only-programs mode with no programs behaves as off.
    finish(app->setOnlyApps(true, QStringList{}));
    EXPECT_FALSE(app->onlyAppsActive());
    EXPECT_EQ(platform->values[QStringLiteral("only_apps")], QStringLiteral("[]"));
}

TEST_F(CoreTest, WifiRulesActOnNetworkChanges) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    platform->values[QStringLiteral("trusted_wifi")] = QStringLiteral(R"(["Home"])");
    platform->values[QStringLiteral("wifi_auto_connect")] = QStringLiteral("true");
    platform->values[QStringLiteral("wifi_trusted_off")] = QStringLiteral("true");
    system.wifi = QStringLiteral("Cafe");
    started();
    // The first reading only records the network.
    EXPECT_EQ(st().currentWifi, QStringLiteral("Cafe"));
    EXPECT_EQ(st().status, VpnStatus::disconnected);

    system.wifi = QStringLiteral("Airport");
    // Each 15 s tick reads the network. An untrusted network with wifi_auto_connect set connects
    // the VPN.
    clock.advance(15s);
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_TRUE(logged(QStringLiteral("Wi-Fi: сеть не из доверенных — подключаем VPN")));

    system.wifi = QStringLiteral("Home");
    // A trusted network with wifi_trusted_off set disconnects it.
    clock.advance(15s);
    EXPECT_EQ(st().status, VpnStatus::disconnected);
    EXPECT_EQ(engine->running, 0);

    // The user connects by hand on the trusted network: nothing disconnects it on later ticks.
    finish(app->connect());
    clock.advance(60s);
    EXPECT_EQ(st().status, VpnStatus::connected);

    // With the block kept also while off, the trusted network does not disconnect.
    finish(app->setKillSwitchAlways(true));
    system.wifi = QStringLiteral("Airport");
    clock.advance(15s);
    system.wifi = QStringLiteral("Home");
    clock.advance(15s);
    EXPECT_EQ(st().status, VpnStatus::connected);
    EXPECT_TRUE(
        logged(QStringLiteral("Wi-Fi: доверенная сеть, но включено «Без VPN — без "
                              "интернета» всегда — VPN не отключаем")));
}

TEST_F(CoreTest, KillSwitchTurnedOnWhileConnectedDoesNotReconnect) {
    signedInWith(makeConfig({QStringLiteral("1.2.3.4")}));
    platform->values[QStringLiteral("kill_switch")] = QStringLiteral("false");
    started();
    finish(app->connect());
    // With the kill switch stored off, connecting does not enable the firewall.
    EXPECT_TRUE(firewall->calls.isEmpty() ||
                !firewall->calls.join(QLatin1Char(' ')).contains(QStringLiteral("enable")));
    firewall->calls.clear();
    // Turning it on while connected enables the rules and lifts them at once with tunnelUp,
    // without restarting the engine.
    finish(app->setKillSwitch(true));
    EXPECT_EQ(firewall->calls.last(), QStringLiteral("tunnelUp"));
    EXPECT_TRUE(firewall->calls.first().startsWith(QStringLiteral("enable lan=1")));
    EXPECT_EQ(count(engine->calls, QStringLiteral("start")), 1);
    EXPECT_EQ(platform->values[QStringLiteral("kill_switch")], QStringLiteral("true"));

    // From here on, enabling fails. Turning on always-block while disconnected leaves no block,
    // sets the error, and logs it with its detail.
    firewall->enableFailure = QStringLiteral("Firewall refused");
    firewall->enableFailureDetail = QStringLiteral("Access is denied");
    finish(app->disconnect());
    finish(app->setKillSwitchAlways(true));
    EXPECT_FALSE(st().blockActive);
    EXPECT_EQ(st().killSwitchError, QStringLiteral("Firewall refused"));
    EXPECT_TRUE(
        logged(QStringLiteral("защита не включилась: Firewall refused (Access is denied)")));
}

}  // namespace
