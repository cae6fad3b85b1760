/*
 * Tests the controller's diagnostics and account queries. The gate allows speed and leak tests
 * only when connected, and not when the tunnel is restricted to selected programs. Other tests
 * cover speed and leak results, problem reports, opening the bot, autostart, uninstall, the
 * language choice, and the expiry and traffic flags. Each test builds the controller through the
 * fixture, scripts the fakes, runs a controller coroutine to its end and checks state, fake call
 * records and log lines. Table tests call fresh for every row so rows share no stored values or
 * fake state.
 */
#include <gtest/gtest.h>

#include "unit/core/core_fixture.h"

using namespace nolvara;
using namespace nolvara::testing_fakes;
using namespace std::chrono_literals;

namespace {

// In English because SetUp selects Lang::en.
const QString kConnectFirst = QStringLiteral("Connect VPN first");
const QString kOnlyAppsMode = QStringLiteral("Not available in “Only selected through VPN” mode");

using Phase = std::pair<SpeedPhase, std::optional<double>>;

class DiagnosticsTest : public ControllerFixture {
protected:
    // Both keys are stored before connected, so the controller reads the mode and the program list
    // when it starts.
    void connectedWithOnlyApps(const QString& onlyAppsJson) {
        platform->values[QStringLiteral("only_apps_mode")] = QStringLiteral("true");
        platform->values[QStringLiteral("only_apps")] = onlyAppsJson;
        connected();
    }

    // Records each progress callback into `phases` when given; no virtual time passes, so the
    // measurement must finish without timers.
    std::optional<SpeedResult> speed(std::vector<Phase>* phases = nullptr) {
        return result(app->speedTest([phases](SpeedPhase phase, std::optional<double> value) {
            if (phases) {
                phases->emplace_back(phase, value);
            }
        }));
    }
};

// --- the tests' gate ------------------------------------------------------------------------

TEST_F(DiagnosticsTest, TestsRunOnlyConnectedAndNotForOnlySelectedPrograms) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The refusal both gates should return; nullopt means both tests are allowed and actually
        // run.
        std::optional<QString> blocked;
    };
    const QList<Case> cases = {
        {"signed in, not connected",
         [this] {
             signedInWith(makeConfig({QStringLiteral("n1.test")}));
             started();
         },
         kConnectFirst},
        {"only-programs mode with two programs",
         [this] { connectedWithOnlyApps(QStringLiteral("[\"a.exe\",\"b.exe\"]")); }, kOnlyAppsMode},
        {"only-programs mode with none chosen",
         [this] { connectedWithOnlyApps(QStringLiteral("[]")); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each row, so the previous row's connection and only_apps keys are
        // gone.
        fresh();
        c.arrange();
        EXPECT_EQ(app->leakCheckBlocked(), c.blocked);
        EXPECT_EQ(app->speedTestBlocked(), c.blocked);
        const auto measured = speed();
        EXPECT_EQ(measured.has_value(), !c.blocked.has_value());
        EXPECT_EQ(st().speedResult.has_value(), !c.blocked.has_value());
        // A blocked speed test must not reach the API, and a blocked leak check must not probe any
        // host.
        EXPECT_EQ(api->speedCalls.isEmpty(), c.blocked.has_value());
        EXPECT_EQ(result(app->checkLeaks()).has_value(), !c.blocked.has_value());
        EXPECT_EQ(system.leakHosts.isEmpty(), c.blocked.has_value());
    }
}

// --- speed test -----------------------------------------------------------------------------

TEST_F(DiagnosticsTest, SpeedTestReportsPhasesStoresAndLogsTheResult) {
    connected();
    // One of five samples is lost, which the log below reports as 20 % loss.
    api->pingResult.samples = {42600, 43400, std::nullopt, 44000, 45000};
    api->downSpeed = 12.345;
    api->upSpeed = 4.56;
    // Each step value arrives as progress after that phase's nullopt start signal, as the expected
    // list shows.
    api->downSteps = {3.5, 9.25};
    api->upSteps = {2.0};
    std::vector<Phase> phases;
    const auto measured = speed(&phases);

    const std::vector<Phase> expected = {
        {SpeedPhase::latency, std::nullopt}, {SpeedPhase::download, std::nullopt},
        {SpeedPhase::download, 3.5},         {SpeedPhase::download, 9.25},
        {SpeedPhase::upload, std::nullopt},  {SpeedPhase::upload, 2.0}};
    EXPECT_EQ(phases, expected);
    // Ping carries no token; download and upload carry the device token seeded by signedInWith.
    EXPECT_EQ(api->speedCalls, (QStringList{QStringLiteral("ping"), QStringLiteral("down tok"),
                                            QStringLiteral("up tok")}));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured->download, 12.345);
    EXPECT_EQ(measured->upload, 4.56);
    EXPECT_EQ(st().speedResult, measured);
    // The log stays Russian although the interface is English; speeds print with one decimal,
    // 12.345 as 12.3 and 4.56 as 4.6.
    EXPECT_TRUE(
        logged(QStringLiteral("тест скорости (reality): загрузка 12.3, отдача 4.6 Мбит/с, "
                              "задержка 44 мс, потери 20 %")));
}

TEST_F(DiagnosticsTest, SpeedTestWithEveryProbeLostLogsADash) {
    connected();
    // With no sample answered, latency prints as a dash and loss as 100 %; no speeds are set here
    // and the log shows 0.0.
    api->pingResult.samples = {std::nullopt, std::nullopt};
    ASSERT_TRUE(speed().has_value());
    EXPECT_TRUE(
        logged(QStringLiteral("тест скорости (reality): загрузка 0.0, отдача 0.0 Мбит/с, "
                              "задержка — мс, потери 100 %")));
}

TEST_F(DiagnosticsTest, SpeedMeasurementErrorReachesTheCaller) {
    connected();
    // The error must leave speedTest as an ApiException and leave no stored result behind.
    api->speedFailure = ApiException(0, QStringLiteral("network"), QStringLiteral("no answer"));
    auto test = run(app->speedTest({}));
    ASSERT_TRUE(test.done());
    const auto error = failureOf(test);
    ASSERT_TRUE(error);
    EXPECT_EQ(kindName(error), QStringLiteral("ApiException"));
    EXPECT_FALSE(st().speedResult.has_value());
}

// --- leak test and public address ------------------------------------------------------------

TEST_F(DiagnosticsTest, LeakCheckSamplesTheNodeHostAndLogsTheVerdicts) {
    connected();
    // With the exit address equal to the server's and a separate resolver, the log is expected to
    // read IP ok and DNS leak.
    system.leak.serverIps = {QStringLiteral("198.51.100.7")};
    system.leak.ipv4 = QStringLiteral("198.51.100.7");
    system.leak.resolvers = {QStringLiteral("192.0.2.53")};
    const auto report = result(app->checkLeaks());
    // Only the single node's host is probed.
    EXPECT_EQ(system.leakHosts, QStringList{QStringLiteral("n1.test")});
    ASSERT_TRUE(report.has_value());
    // Compared with evaluateLeaks on the same facts, so this checks the wiring, not the verdict
    // rules.
    EXPECT_EQ(*report, evaluateLeaks(system.leak));
    EXPECT_TRUE(logged(QStringLiteral("проверка утечек: IP ok, DNS leak, IPv6 ok")));

    system.address = PublicAddress{QStringLiteral("NL"), QStringLiteral("198.51.100.7")};
    EXPECT_EQ(result(app->publicAddress()), system.address);
}

// --- problem reports ------------------------------------------------------------------------

TEST_F(DiagnosticsTest, ReportAfterFailedAttemptNamesLastTransportAndScrubsTexts) {
    system.detectedCountry = QStringLiteral("DE");
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    started();
    // Before any attempt the protocol is the effective choice.
    EXPECT_EQ(app->draftReport({}).protocol, QStringLiteral("auto"));

    // Both scripted starts fail with a message that holds an address, so the scrubbing below has
    // something to remove.
    engine->starts = {{QStringLiteral("unreachable 203.0.113.5"), nullptr},
                      {QStringLiteral("unreachable 203.0.113.5"), nullptr}};
    finish(app->connect());
    ASSERT_EQ(st().status, VpnStatus::disconnected);
    ASSERT_EQ(st().lastTransport, Transport::xhttp);
    ASSERT_TRUE(st().failDetail.has_value());

    // A whitespace-only comment adds no comment line, so the log begins straight with the path
    // line.
    const ProblemReport plain = app->draftReport(QStringLiteral("   "));
    EXPECT_EQ(plain.platform, QStringLiteral("windows"));
    EXPECT_EQ(plain.appVersion, QStringLiteral("0.6.9 (21)"));
    EXPECT_EQ(plain.protocol, QStringLiteral("xhttp"));
    EXPECT_EQ(plain.stage, st().failStage);
    EXPECT_EQ(plain.error, AppLog::scrub(*st().failDetail));
    EXPECT_FALSE(plain.error.contains(QStringLiteral("203.0.113.5")));
    EXPECT_EQ(plain.country, QStringLiteral("DE"));
    // The node is named "n1" for the host "n1.test".
    EXPECT_EQ(plain.node, QStringLiteral("n1"));
    EXPECT_EQ(
        plain.log,
        QStringLiteral("Путь к серверу: direct, профиль: —, статус: disconnected\n") + log->text());

    // The comment is trimmed and its address replaced with [адрес] before the path line.
    const ProblemReport commented = app->draftReport(QStringLiteral("  drops at 10.1.2.3 \n"));
    EXPECT_TRUE(commented.log.startsWith(
        QStringLiteral("Комментарий: drops at [адрес]\nПуть к серверу: direct, ")));
}

TEST_F(DiagnosticsTest, SendReportSendsTheDraftWithTheToken) {
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    started();
    // Drafting with the same comment first shows that sendReport sends exactly the draft.
    const ProblemReport draft = app->draftReport(QStringLiteral("slow"));
    finish(app->sendReport(QStringLiteral("slow")));
    ASSERT_EQ(api->reports.size(), 1);
    EXPECT_EQ(api->reports[0], draft);
    EXPECT_EQ(api->reportTokens, QStringList{QStringLiteral("tok")});
    EXPECT_TRUE(logged(QStringLiteral("сообщение о проблеме отправлено")));

    // A second controller checks that a server error reaches the caller and that no success line
    // is logged.
    fresh();
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    started();
    api->reportFailure = ApiException(500, QStringLiteral("http_500"), QStringLiteral("down"));
    auto send = run(app->sendReport({}));
    ASSERT_TRUE(send.done());
    EXPECT_TRUE(failureOf(send));
    EXPECT_FALSE(logged(QStringLiteral("сообщение о проблеме отправлено")));
}

// --- bot, autostart, uninstall ------------------------------------------------------------------

TEST_F(DiagnosticsTest, OpenBotPassesTheStartValueAndLogsTheOutcome) {
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens);
        fresh();
        system.telegramOpens = opens;
        started();
        EXPECT_EQ(result(app->openBot(QStringLiteral("pay"))), opens);
        // The bot receives the start value with s_app- in front, whether or not it opens.
        EXPECT_EQ(system.telegram, QStringList{QStringLiteral("nolvara_vpn_bot s_app-pay")});
        EXPECT_TRUE(logged(opens ? QStringLiteral("бот: открыт (pay)")
                                 : QStringLiteral("бот: не открылся (pay)")));
    }
}

TEST_F(DiagnosticsTest, SetAutostartAppliesAndLogsEachState) {
    struct Case {
        Autostart wanted;
        QString words;
    };
    started();
    // Each state is applied to the system, kept in state and logged in its own words.
    for (const auto& c : {Case{{true, true}, QStringLiteral("включён, без окна")},
                          Case{{true, false}, QStringLiteral("включён")},
                          Case{{false, false}, QStringLiteral("выключен")}}) {
        finish(app->setAutostart(c.wanted));
        EXPECT_EQ(st().autostartState, c.wanted);
        EXPECT_EQ(system.autostartSet.back(), c.wanted);
        EXPECT_TRUE(logged(QStringLiteral("автозапуск: ") + c.words));
    }

    // A refusal leaves the known state alone and reaches the caller.
    system.autostartFailure = QStringLiteral("denied");
    auto refused = run(app->setAutostart(Autostart{true, false}));
    EXPECT_TRUE(failureOf(refused));
    // Still {false, false}, the state applied by the loop's last case.
    EXPECT_EQ(st().autostartState, (Autostart{false, false}));
}

TEST_F(DiagnosticsTest, UninstallTurnsEverythingOffBeforeStartingTheUninstaller) {
    for (const bool autostartRefused : {false, true}) {
        SCOPED_TRACE(autostartRefused);
        fresh();
        // Autostart is on at start, so uninstall has to try to switch it off.
        system.autostartNow = Autostart{true, true};
        if (autostartRefused) {
            system.autostartFailure = QStringLiteral("denied");
        }
        connected();
        ASSERT_TRUE(firewall->rules);

        QList<Autostart> autostartAtStart;
        int tunnelsAtStart = -1;
        bool rulesAtStart = true;
        // A snapshot taken when the uninstaller starts, showing what was already turned off by
        // then.
        system.onUninstall = [&] {
            autostartAtStart = system.autostartSet;
            tunnelsAtStart = engine->running;
            rulesAtStart = firewall->rules;
        };
        EXPECT_TRUE(result(app->uninstall()));
        EXPECT_EQ(system.uninstalls, 1);
        EXPECT_EQ(tunnelsAtStart, 0);
        EXPECT_FALSE(rulesAtStart);
        EXPECT_TRUE(firewall->calls.contains(QStringLiteral("disable")));
        EXPECT_TRUE(logged(QStringLiteral("удаление приложения")));
        if (autostartRefused) {
            // A refused autostart change is logged with its exception kind and does not stop the
            // uninstall.
            EXPECT_TRUE(autostartAtStart.isEmpty());
            EXPECT_TRUE(logged(QStringLiteral("автозапуск не снят: FileSystemException")));
        } else {
            // Exactly one set call, with a default Autostart.
            EXPECT_EQ(autostartAtStart, QList<Autostart>{Autostart{}});
        }
    }
}

TEST_F(DiagnosticsTest, UninstallLeavesAutostartAloneWhenItIsOff) {
    system.autostartNow = Autostart{false, false};
    // The uninstaller does not start, so uninstall yields false.
    system.uninstallStarts = false;
    started();
    EXPECT_FALSE(result(app->uninstall()));
    // Autostart that is already off gets no set call.
    EXPECT_TRUE(system.autostartSet.isEmpty());
}

// --- language -----------------------------------------------------------------------------------

TEST_F(DiagnosticsTest, LanguageFollowsSettingOrSystem) {
    struct Case {
        const char* setting;
        const char* system;
        Lang expected;
    };
    started();
    // With no setting the system language decides (uk and KK give Russian, de and empty give
    // English), and the match ignores case; a setting overrides the system. The setting is stored
    // exactly as given, empty included.
    for (const auto& c :
         {Case{"", "uk", Lang::ru}, Case{"", "de", Lang::en}, Case{"", "KK", Lang::ru},
          Case{"", "", Lang::en}, Case{"en", "ru", Lang::en}, Case{"ru", "de", Lang::ru}}) {
        SCOPED_TRACE(std::string(c.setting) + "/" + c.system);
        system.systemLanguage = QString::fromLatin1(c.system);
        finish(app->setLanguage(QString::fromLatin1(c.setting)));
        EXPECT_EQ(currentLang(), c.expected);
        EXPECT_EQ(st().language, QString::fromLatin1(c.setting));
        EXPECT_EQ(platform->values[QStringLiteral("language")], QString::fromLatin1(c.setting));
    }
    for (const auto& [reported, current] :
         {std::pair{"iw", "he"}, std::pair{"IN", "id"}, std::pair{"uk", "uk"}}) {
        system.systemLanguage = QString::fromLatin1(reported);
        EXPECT_EQ(app->_systemLanguage(), QString::fromLatin1(current));
    }
}

// --- account facts ------------------------------------------------------------------------------

TEST_F(DiagnosticsTest, EndDateGivesExpiryAndDaysLeft) {
    struct Case {
        const char* name;
        std::optional<Duration> accountEnd;  // from now
        std::optional<Duration> configEnd;
        bool expired;
        std::optional<int> days;
    };
    // 6 days 23 hours counts as 6 whole days, exactly 7 days gives no count, and under a day gives
    // 0. An end at or before now is expired. The account's date is used ahead of the settings
    // date.
    const QList<Case> cases = {
        {"6 days 23 hours", 6 * 24h + 23h, std::nullopt, false, 6},
        {"7 days", 7 * 24h, std::nullopt, false, std::nullopt},
        {"past", -1s, std::nullopt, true, std::nullopt},
        {"this very moment", 0s, std::nullopt, true, std::nullopt},
        {"under a day", 1h, std::nullopt, false, 0},
        {"no date at all", std::nullopt, std::nullopt, false, std::nullopt},
        {"only the settings have one", std::nullopt, 3 * 24h, false, 3},
        {"the account's date wins", 2 * 24h, 5 * 24h, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const QDateTime now = clock.now();
        // Qt::ISODate keeps whole seconds, and every offset here is a whole number of seconds.
        auto iso = [&](Duration offset) {
            return now
                .addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(offset).count())
                .toString(Qt::ISODate)
                .toStdString();
        };
        Json raw = makeConfig({QStringLiteral("n1.test")}).raw;
        if (c.configEnd) {
            // The settings date, stored in the raw config under account.paid_until.
            raw["account"] = {{"paid_until", iso(*c.configEnd)}};
        }
        signedInWith(VpnConfig::fromJson(raw));
        make();
        AccountInfo info;
        if (c.accountEnd) {
            // Parsed from the same ISO text, so the account date has the same precision as the
            // settings date.
            info.paidUntil = parseIsoDate(QString::fromStdString(iso(*c.accountEnd)));
        }
        api->onAccount = [info](QString) -> QCoro::Task<AccountState> {
            co_return AccountState{info, {}};
        };
        finish(app->init());
        ASSERT_TRUE(st().account.has_value());
        EXPECT_EQ(app->expired(), c.expired);
        EXPECT_EQ(app->expiresInDays(), c.days);
    }
}

TEST_F(DiagnosticsTest, AccountFlags) {
    struct Case {
        const char* name;
        std::optional<AccountInfo> account;  // none: the account request fails
        bool trial;
        bool trafficLow;
        bool suspended;
    };
    auto info = [](std::optional<qint64> used, std::optional<qint64> limit,
                   const char* status = "active") {
        AccountInfo a;
        a.trafficUsed = used;
        a.trafficLimit = limit;
        a.status = QString::fromLatin1(status);
        return a;
    };
    // 800 of 1000 is 80 % and sets both trial and trafficLow, while 799 sets only trial. No limit
    // sets neither, status suspended sets suspended, and a failed account request leaves all three
    // false.
    const QList<Case> cases = {
        {"80 % used", info(800, 1000), true, true, false},
        {"just under 80 %", info(799, 1000), true, false, false},
        {"no limit", info(5000, std::nullopt), false, false, false},
        {"suspended", info(std::nullopt, std::nullopt, "suspended"), false, false, true},
        {"no account", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        make();
        const auto account = c.account;
        api->onAccount = [account](QString) -> QCoro::Task<AccountState> {
            if (!account) {
                // The throw comes before any co_return, so the request fails; init must still
                // finish.
                throw ApiException(500, QStringLiteral("http_500"), QStringLiteral("down"));
            }
            co_return AccountState{*account, {}};
        };
        finish(app->init());
        EXPECT_EQ(app->trial(), c.trial);
        EXPECT_EQ(app->trafficLow(), c.trafficLow);
        EXPECT_EQ(app->suspended(), c.suspended);
    }
}

}  // namespace
