/*
 * Exercises the controller's update flow against the fixture's fake API, system, platform and
 * virtual clock, covering periodic checks, announcing an offered build, prefetching and verifying
 * the installer, and installing it. Each test signs in, builds the controller with make(), sets
 * what the fake API answers, and then drives init, refresh or installUpdate, moving the clock to
 * reach later checks. Signature checks answer from system.verdicts, consumed in the order
 * download, before the tunnel stops, before the installer starts. Tests that loop over cases call
 * fresh() first, so every case begins with a new fixture.
 */
#include <gtest/gtest.h>

#include "unit/core/core_fixture.h"

using namespace nolvara;
using namespace nolvara::testing_fakes;
using namespace std::chrono_literals;

namespace {

// The text expected in updateError, in failDetail and inside the prefetch log line whenever a
// downloaded file fails verification.
const QString kDamaged =
    QStringLiteral("The update file is damaged or not signed by us — installation cancelled");

UpdateInfo offered(qint64 build, const QString& version = QStringLiteral("0.7.0")) {
    UpdateInfo u;
    u.platform = QStringLiteral("windows");
    u.version = version;
    u.build = build;
    u.size = 1000;
    u.sha256 = QString(64, QLatin1Char('a'));
    u.signature = QStringLiteral("c2ln");
    u.url = QStringLiteral("https://dl.test/nolvara-") + QString::number(build) +
            QStringLiteral(".exe");
    return u;
}

// The local path the controller is expected to download to, carrying both version and build:
// fileOf(22) is "/updates/nolvara-0.7.0-22.exe".
QString fileOf(qint64 build, const QString& version = QStringLiteral("0.7.0")) {
    return QStringLiteral("/updates/nolvara-") + version + QLatin1Char('-') +
           QString::number(build) + QStringLiteral(".exe");
}

class UpdatesTest : public ControllerFixture {
protected:
    // Signed in; `answer` is what the first update check gets.
    void startWith(std::optional<UpdateInfo> update, bool autoUpdate = true,
                   bool required = false) {
        // The config and the auto_update value are set before make(), so they are in place when
        // the controller is built.
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        if (!autoUpdate) {
            platform->values[QStringLiteral("auto_update")] = QStringLiteral("false");
        }
        make();
        // Set after make() but before init(), so the very first check, made during init, gets this
        // answer.
        api->updateAnswer = UpdateCheck{std::move(update), required};
        finish(app->init());
    }

    // Downloads report a quarter, then wait at the returned gate.
    std::shared_ptr<Gate> holdDownloads() {
        auto gate = std::make_shared<Gate>();
        // progress(250, 1000) makes downloadProgress 0.25; the call with total -1 must leave it
        // unchanged. The download then stalls until the test opens the gate.
        api->onDownload = [gate](QString, QString, DownloadProgress progress) -> QCoro::Task<void> {
            progress(250, 1000);
            progress(10, -1);  // no total: ignored
            co_await gate->wait();
            progress(1000, 1000);
        };
        return gate;
    }
};

// The first check happens during init and sends our build, 21. A refresh straight afterwards does
// not ask again, and the second check comes exactly six hours after the first.
TEST_F(UpdatesTest, AsksAtMostEverySixHoursWithOurBuild) {
    startWith(std::nullopt);
    EXPECT_EQ(api->updatesAsked, 1);
    EXPECT_EQ(api->updateBuilds, std::vector<qint64>{21});
    ASSERT_TRUE(st().lastUpdateCheck.has_value());

    finish(app->refresh());
    // Refreshes fire during this span, but none of them is allowed to ask for updates yet.
    clock.advance(6h - 1s);  // periodic refreshes on the way
    EXPECT_EQ(api->updatesAsked, 1);
    clock.advance(1s);
    EXPECT_EQ(api->updatesAsked, 2);
}

// With auto update off, build 22 is announced once and recorded in notifiedBuild. Asking again and
// getting the same build stays silent, a newer build 23 is announced again, and nothing is ever
// downloaded.
TEST_F(UpdatesTest, SameBuildAnnouncedOnceNewerAgainAndNothingDownloadedWhenOff) {
    startWith(offered(22), /*autoUpdate=*/false, /*required=*/true);
    EXPECT_EQ(countEvents(AppEvent::updateAvailable), 1);
    EXPECT_EQ(st().notifiedBuild, 22);
    EXPECT_TRUE(logged(QStringLiteral("доступна версия 0.7.0 (22), обязательная")));

    clock.advance(6h);
    EXPECT_EQ(api->updatesAsked, 2);
    EXPECT_EQ(countEvents(AppEvent::updateAvailable), 1);

    // The required flag is false here, so the log line for 0.7.1 carries no required suffix.
    api->updateAnswer = UpdateCheck{offered(23, QStringLiteral("0.7.1")), false};
    clock.advance(6h);
    EXPECT_EQ(countEvents(AppEvent::updateAvailable), 2);
    EXPECT_EQ(st().notifiedBuild, 23);
    EXPECT_TRUE(logged(QStringLiteral("доступна версия 0.7.1 (23)")));
    EXPECT_TRUE(api->downloads.isEmpty());
    EXPECT_EQ(countEvents(AppEvent::updateReady), 0);
}

// With auto update on, init downloads the offer to fileOf(22), verifies it once, records it as
// downloaded, clears the progress, and emits updateReady instead of updateAvailable.
TEST_F(UpdatesTest, PrefetchDownloadsVerifiesAndAnnouncesReady) {
    startWith(offered(22));
    EXPECT_EQ(api->downloads,
              QStringList{QStringLiteral("https://dl.test/nolvara-22.exe -> ") + fileOf(22)});
    EXPECT_EQ(system.verified, QStringList{fileOf(22)});
    ASSERT_TRUE(st().downloaded.has_value());
    EXPECT_EQ(st().downloaded->build, 22);
    EXPECT_EQ(st().downloaded->path, fileOf(22));
    EXPECT_FALSE(st().downloadProgress.has_value());
    EXPECT_EQ(countEvents(AppEvent::updateReady), 1);
    EXPECT_EQ(countEvents(AppEvent::updateAvailable), 0);
    EXPECT_TRUE(logged(QStringLiteral("обновление 0.7.0: скачивание")));
    EXPECT_TRUE(logged(QStringLiteral("обновление 0.7.0: подпись верна")));

    // Installing later uses the verified file, checking it again before and after the tunnel
    // stops.
    EXPECT_TRUE(result(app->installUpdate()));
    // No second download happens. The file is verified three times: at prefetch, before the tunnel
    // stops and before the installer starts.
    EXPECT_EQ(api->downloads.size(), 1);
    EXPECT_EQ(system.verified, QStringList(3, fileOf(22)));
    EXPECT_EQ(system.installed, QStringList{fileOf(22)});
    EXPECT_FALSE(st().installing);
}

TEST_F(UpdatesTest, InstallDuringPrefetchWaitsForTheSameDownload) {
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    make();
    api->updateAnswer = UpdateCheck{offered(22), false};
    // The gate is installed before init, so the prefetch stalls after reporting 0.25.
    auto gate = holdDownloads();
    finish(app->init());
    ASSERT_EQ(api->downloads.size(), 1);
    EXPECT_EQ(st().downloadProgress, 0.25);

    // The install joins the prefetch that is still running instead of starting its own download,
    // and it marks installing at once.
    auto install = run(app->installUpdate());
    EXPECT_FALSE(install.done());
    EXPECT_TRUE(st().installing);
    // A second press while one runs is refused at once.
    EXPECT_FALSE(result(app->installUpdate()));

    // Opening the gate finishes the prefetch and the waiting install together: one download, one
    // updateReady, and the progress cleared.
    gate->open();
    ASSERT_TRUE(install.done());
    EXPECT_TRUE(valueOf(install));
    EXPECT_EQ(api->downloads.size(), 1);
    EXPECT_EQ(system.installed, QStringList{fileOf(22)});
    EXPECT_EQ(countEvents(AppEvent::updateReady), 1);
    EXPECT_FALSE(st().downloadProgress.has_value());
}

TEST_F(UpdatesTest, FileChangedAfterPrefetchIsNotInstalledAndIsFetchedAgain) {
    struct Case {
        const char* name;
        // The verdicts apply to the download, then to the check before the tunnel stops, then to
        // the check before the installer starts.
        std::deque<bool> verdicts;  // download, before the tunnel stops, before the start
    };
    const QList<Case> cases = {
        {"changed before the installation", {true, false}},
        {"changed while the tunnel stopped", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        make();
        api->updateAnswer = UpdateCheck{offered(22), false};
        // The first verdict passes the prefetch; a later false fails the install, discards the
        // downloaded file and shows kDamaged. Once the scripted verdicts run out, the next install
        // downloads again and passes.
        system.verdicts = c.verdicts;
        finish(app->init());
        ASSERT_TRUE(st().downloaded.has_value());

        EXPECT_FALSE(result(app->installUpdate()));
        EXPECT_TRUE(system.installed.isEmpty());
        EXPECT_FALSE(st().downloaded.has_value());
        EXPECT_EQ(st().updateError, kDamaged);
        EXPECT_EQ(st().failStage, QStringLiteral("update"));
        EXPECT_EQ(st().failDetail, kDamaged);
        EXPECT_FALSE(st().installing);

        EXPECT_TRUE(result(app->installUpdate()));
        EXPECT_EQ(api->downloads.size(), 2);
        EXPECT_EQ(system.installed, QStringList{fileOf(22)});
        EXPECT_FALSE(st().updateError.has_value());
    }
}

// A prefetch that fails leaves nothing downloaded and only logs. A later install downloads again,
// so there are two downloads, and that attempt fails the same way, showing the matching message.
TEST_F(UpdatesTest, FailedPrefetchIsLoggedAndInstallRetries) {
    struct Case {
        const char* name;
        bool damaged;  // else the transfer fails
        QString logLine;
        QString shownOnInstall;
    };
    const QList<Case> cases = {
        {"bad signature", true,
         QStringLiteral("обновление 0.7.0: не скачалось заранее (") + kDamaged +
             QStringLiteral(")"),
         kDamaged},
        {"transfer", false, QStringLiteral("обновление 0.7.0: не скачалось заранее (ApiException)"),
         QStringLiteral("Download interrupted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        make();
        api->updateAnswer = UpdateCheck{offered(22), false};
        if (c.damaged) {
            // Both the prefetch and the retry during install fail verification.
            system.verdicts = {false, false};
        } else {
            // The unreachable co_return makes the lambda a coroutine, so the ApiException is
            // stored in the returned task and thrown where it is awaited, not when the lambda is
            // called. Every download fails, including the one the install retries.
            api->onDownload = [](QString, QString, DownloadProgress) -> QCoro::Task<void> {
                throw ApiException(0, QStringLiteral("download"),
                                   QStringLiteral("Download interrupted"));
                co_return;
            };
        }
        finish(app->init());
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_FALSE(st().downloaded.has_value());
        EXPECT_FALSE(st().downloadProgress.has_value());
        EXPECT_EQ(countEvents(AppEvent::updateReady), 0);

        EXPECT_FALSE(result(app->installUpdate()));
        EXPECT_EQ(api->downloads.size(), 2);
        EXPECT_EQ(st().updateError, c.shownOnInstall);
        EXPECT_TRUE(system.installed.isEmpty());
    }
}

// Each script sets up the fake system before startWith(), so the prefetch has already succeeded
// and only the installer launch fails, with the message shown in updateError and failDetail.
TEST_F(UpdatesTest, InstallerStartProblemsAreShown) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> script;
        QString shown;
    };
    const QList<Case> cases = {
        {"needs permission", [](FakeSystem& s) { s.installResult = InstallResult::needPermission; },
         QStringLiteral("Allow Nolvara VPN to install apps and tap “Update” again")},
        {"start failed", [](FakeSystem& s) { s.installFailure = QStringLiteral("file vanished"); },
         QStringLiteral("Update failed: file vanished")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.script(system);
        startWith(offered(22));
        EXPECT_FALSE(result(app->installUpdate()));
        EXPECT_EQ(st().updateError, c.shown);
        EXPECT_EQ(st().failDetail, c.shown);
        EXPECT_FALSE(st().installing);
    }
}

// onInstall captures the state at the moment the installer launches. The VPN must already read as
// disconnected and the engine must have no running tunnel.
TEST_F(UpdatesTest, InstallStopsTheTunnelBeforeTheInstallerStarts) {
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    make();
    api->updateAnswer = UpdateCheck{offered(22), false};
    finish(app->init());
    finish(app->connect());
    ASSERT_EQ(st().status, VpnStatus::connected);
    std::optional<VpnStatus> statusAtStart;
    int tunnelsAtStart = -1;
    system.onInstall = [&] {
        statusAtStart = st().status;
        tunnelsAtStart = engine->running;
    };
    EXPECT_TRUE(result(app->installUpdate()));
    EXPECT_EQ(statusAtStart, VpnStatus::disconnected);
    EXPECT_EQ(tunnelsAtStart, 0);
    EXPECT_TRUE(logged(QStringLiteral("обновление 0.7.0: установка")));
}

// With no offer, installing just returns false and sets no error.
TEST_F(UpdatesTest, NothingToInstallWithoutAnOfferedUpdate) {
    startWith(std::nullopt);
    EXPECT_FALSE(result(app->installUpdate()));
    EXPECT_FALSE(st().updateError.has_value());
    EXPECT_FALSE(st().installing);
}

// Turning auto update on saves "true" and downloads the update the last check already knew about;
// turning it off saves "false".
TEST_F(UpdatesTest, TurningAutoUpdateOnDownloadsTheKnownUpdate) {
    startWith(offered(22), /*autoUpdate=*/false);
    ASSERT_TRUE(api->downloads.isEmpty());

    finish(app->setAutoUpdate(true));
    EXPECT_TRUE(st().autoUpdate);
    EXPECT_EQ(platform->values[QStringLiteral("auto_update")], QStringLiteral("true"));
    EXPECT_EQ(api->downloads.size(), 1);
    EXPECT_EQ(countEvents(AppEvent::updateReady), 1);

    finish(app->setAutoUpdate(false));
    EXPECT_EQ(platform->values[QStringLiteral("auto_update")], QStringLiteral("false"));
}

// A refused check leaves lastUpdateCheck unset, so the next refresh period asks again. A 404 is
// the only failure kept out of the log.
TEST_F(UpdatesTest, RefusedChecksAreRetriedAndOnlyNon404IsLogged) {
    struct Case {
        int status;
        const char* code;
        bool logged;
    };
    for (const Case& c :
         {Case{404, "not_found", false}, Case{500, "http_500", true}, Case{0, "network", true}}) {
        SCOPED_TRACE(c.status);
        fresh();
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        make();
        api->updateFailure =
            ApiException(c.status, QString::fromLatin1(c.code), QStringLiteral("refused"));
        finish(app->init());
        EXPECT_EQ(api->updatesAsked, 1);
        EXPECT_FALSE(st().lastUpdateCheck.has_value());
        EXPECT_EQ(logged(QStringLiteral("проверка обновлений: ") + QString::fromLatin1(c.code)),
                  c.logged);
        // One refresh period after init is enough for the retry, well short of the six-hour
        // interval between successful checks.
        clock.advance(AppController::kRefreshPeriod);
        EXPECT_EQ(api->updatesAsked, 2);
    }
}

// checkUpdates never reaches the API in demo mode or when signed out.
TEST_F(UpdatesTest, DemoAndSignedOutNeverAsk) {
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    started(/*demo=*/true);
    finish(app->checkUpdates());
    EXPECT_EQ(api->updatesAsked, 0);

    fresh();
    started();
    finish(app->checkUpdates());
    EXPECT_EQ(api->updatesAsked, 0);
}

// The update check never answers. The refresh is still pending after 109 s and finishes one second
// later, logging a TimeoutException, so the check inside refresh is cut off at that point.
TEST_F(UpdatesTest, SlowCheckIsCutOffInsideRefresh) {
    signedInWith(makeConfig({QStringLiteral("n1.test")}));
    make();
    api->updateGate = std::make_shared<Gate>();
    finish(app->init());
    auto refresh = run(app->refresh(), 109s);
    EXPECT_FALSE(refresh.done());
    clock.advance(1s);
    EXPECT_TRUE(refresh.done());
    EXPECT_TRUE(
        logged(QStringLiteral("проверка обновлений: TimeoutException: the operation timed out")));
    // Opening the gate lets the abandoned check end, so it does not outlive the test.
    api->updateGate->open();
}

}  // namespace
