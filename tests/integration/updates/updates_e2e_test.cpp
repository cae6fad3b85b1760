// The update flow, the speed test and the problem report of AppController against the
// control-server simulator, with the real client and the real update-file functions; the
// tunnel, the firewall and the other platform functions are fakes.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/app_controller.h"
#include "integration/api/api_test_support.h"
#include "support/core_fakes.h"
#include "system/updates.h"

namespace nolvara::testing {
namespace {

using namespace std::chrono_literals;
using testing_fakes::FakeSystem;
using testing_fakes::MemoryPlatformStore;
using testing_fakes::RecordingKillSwitch;
using testing_fakes::ScriptedEngine;

// The error text the controller shows when verification fails; it is compared as is with
// state().updateError and with the end of the prefetch-failure log line.
const QString kDamaged =
    QStringLiteral("The update file is damaged or not signed by us — installation cancelled");

// Runs the event loop until `done` holds; false when it still does not after a minute (a hung
// peer, reported as a test failure rather than a hung test).
bool spinUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(60s);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // WaitForMoreEvents blocks until an event arrives, but for at most 50 ms, so the deadline
        // is checked again at least that often.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// One DevServer serves the whole suite. Each test builds its own AppController from a real client
// against that server, a SecureStore over an in-memory platform store, a scripted engine, a
// recording kill switch and fake system services whose update functions are replaced by the real
// ones, rooted in a temporary folder.
class UpdatesEndToEnd : public ::testing::Test {
protected:
    // SetUp resets the shared server before each test, so one test's published updates, faults and
    // logged requests are not seen by the next.
    static void SetUpTestSuite() { server_ = new DevServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static DevServer& server() { return *server_; }

    QTemporaryDir dir;
    VirtualClock clock;
    FakeSystem system;
    std::shared_ptr<MemoryPlatformStore> platform = std::make_shared<MemoryPlatformStore>();
    // engine and log point into objects that app owns after make(); they are valid only while app
    // lives.
    ScriptedEngine* engine = nullptr;
    AppLog* log = nullptr;
    std::unique_ptr<AppController> app;
    std::vector<AppEvent> events;
    // Held in an optional so TearDown can end the language scope and SetUp can open a fresh one;
    // ForgedOffersNeverStart calls both again for every case.
    std::optional<LangScope> lang;

    void SetUp() override {
        server().reset();
        // SecureStore's shared state is cleared on both sides of each test, so stored credentials
        // cannot carry over between tests.
        SecureStore::resetSharedStateForTesting();
        lang.emplace(Lang::en);
        system.systemLanguage = QStringLiteral("en");  // init applies the system language
        ASSERT_TRUE(dir.isValid());
    }

    void TearDown() override {
        // The controller is destroyed first because it owns engine and log and works on the
        // store's shared state.
        app.reset();
        SecureStore::resetSharedStateForTesting();
        lang.reset();
    }

    // The installer script appends to this file, so its existence proves that the installer was
    // started.
    [[nodiscard]] QString marker() const { return dir.filePath(QStringLiteral("installer-ran")); }
    [[nodiscard]] QString updatesFolder() const {
        return dir.filePath(QStringLiteral("program/updates"));
    }
    [[nodiscard]] QString installerPath() const {
        // updateFileName turns version 0.7.0 and build 22 into this name.
        return updatesFolder() + QStringLiteral("/nolvara-0.7.0-22.exe");
    }

    // A harmless installer: a shell script that leaves a marker, padded so that an interrupted
    // transfer has something to resume.
    [[nodiscard]] QByteArray installer() const {
        QByteArray script = "#!/bin/sh\necho ran >> '" + marker().toUtf8() + "'\n";
        // The 64 KiB filler makes the body long enough for a dropped-body fault to cut it partway,
        // leaving a partial file.
        script += "# " + QByteArray(64 * 1024, 'x') + "\n";
        return script;
    }

    // Publishes build 22 of the installer, with `override` replacing published fields.
    DevServer::Json offer(const DevServer::Json& override = DevServer::Json::object()) {
        // setUpdate's reply holds the published record under "update", with the signature the
        // server made; ForgedOffersNeverStart reads those fields back.
        DevServer::Json spec = {{"file", "setup.exe"},
                                {"version", "0.7.0"},
                                {"build", 22},
                                {"content_base64", installer().toBase64().toStdString()}};
        if (!override.empty()) {
            spec["override"] = override;
        }
        return server().setUpdate(spec);
    }

    void make(bool autoUpdate = true) {
        if (!autoUpdate) {
            // Storing "false" before init reads the settings turns off auto update, so sign-in
            // announces the offer but downloads nothing.
            platform->values[QStringLiteral("auto_update")] = QStringLiteral("false");
        }
        SystemServices services = system.services();
        const QString root = dir.path();
        // The updates folder sits under a "program" folder with a "data" folder beside it, both
        // inside the temporary directory.
        services.updatesDir = [root]() {
            return updatesDir(root + QStringLiteral("/program"), root + QStringLiteral("/data"));
        };
        // The real naming and verification functions, so digest, size and signature checks run for
        // real.
        services.updateFileName = updateFileName;
        services.verifyUpdate = verifyUpdate;
        // Windows starts an .exe without an execute bit; here the script needs one.
        services.installUpdate = [](QString path) -> QCoro::Task<InstallResult> {
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
            const InstallResult started = co_await installUpdate(path);
            co_return started;
        };

        ClientSetup setup;
        // The speed phases are shortened to 300 ms with progress every 50 ms to keep the test
        // quick.
        setup.limits.speedDuration = 300ms;
        setup.limits.speedReport = 50ms;
        auto e = std::make_unique<ScriptedEngine>();
        auto l = std::make_unique<AppLog>(clock, 1000);
        engine = e.get();
        log = l.get();
        AppController::Collaborators c;
        c.api = makeClient(server(), setup);
        c.store = std::make_unique<SecureStore>(clock, platform);
        c.engine = std::move(e);
        c.firewall = std::make_unique<RecordingKillSwitch>(true);
        c.system = std::move(services);
        c.log = std::move(l);
        c.apiBaseUrl = server().directUrl().toString();
        app = std::make_unique<AppController>(clock, std::move(c));
        // Every appEvent is kept so tests can count updateReady and updateAvailable.
        QObject::connect(app.get(), &AppController::appEvent,
                         [this](AppEvent ev) { events.push_back(ev); });
        run(app->init());
    }

    // Signs in through the client; the sign-in's refresh asks for updates.
    void signIn() { run(app->activate(QStringLiteral("ABCD-EFGH-JKLM-NPQR"))); }

    [[nodiscard]] bool logged(const QString& line) const {
        for (const auto& l : log->lines()) {
            // Matched as a suffix so any prefix the log puts in front of a message is ignored.
            if (l.endsWith(line)) {
                return true;
            }
        }
        return false;
    }

    // Waits for the prefetch of build 22 to end either way.
    void prefetched() {
        // Done when updateReady was emitted or when either prefetch-failure line appears: a
        // transfer error or the damaged-file message.
        ASSERT_TRUE(spinUntil([this] {
            return std::count(events.begin(), events.end(), AppEvent::updateReady) > 0 ||
                   logged(QStringLiteral("не скачалось заранее (ApiException)")) ||
                   logged(QStringLiteral("не скачалось заранее (") + kDamaged +
                          QStringLiteral(")"));
        }));
    }

    [[nodiscard]] int downloadRequests() const {
        int n = 0;
        for (const auto& request : server().requests()) {
            // rfind with position 0 only tests for the "/downloads/" prefix.
            n += request["path"].get<std::string>().rfind("/downloads/", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    void installerRan() {
        // The installer runs on its own after being started, so the marker file is polled.
        ASSERT_TRUE(spinUntil([this] { return QFile::exists(marker()); }))
            << "the installer did not run";
    }

    static DevServer* server_;
};

DevServer* UpdatesEndToEnd::server_ = nullptr;

TEST_F(UpdatesEndToEnd, InterruptedDownloadResumesVerifiesAndStartsTheInstaller) {
    offer();
    // count=1 cuts only the first download body; the later resumed request is served whole.
    server().addFault("drop-body,path=/downloads/*,count=1");
    make();
    signIn();
    // The update offer must already be in the state when sign-in returns, before the prefetch
    // finishes.
    ASSERT_TRUE(app->state().updateCheck && app->state().updateCheck->update);
    prefetched();
    // The cut transfer fails the prefetch and leaves the partial file for the next attempt.
    EXPECT_TRUE(logged(QStringLiteral("обновление 0.7.0: не скачалось заранее (ApiException)")));
    EXPECT_TRUE(QFile::exists(installerPath() + QStringLiteral(".part")));

    EXPECT_TRUE(run(app->installUpdate()));
    EXPECT_FALSE(app->state().updateError.has_value());
    const auto requests = server().requests();
    const auto& resumed = requests.back();
    ASSERT_EQ(resumed["path"].get<std::string>(), "/downloads/setup.exe");
    // The header name is accepted in either case.
    EXPECT_TRUE(resumed["headers"].contains("range") || resumed["headers"].contains("Range"));
    // Two download requests: the cut prefetch and the resume; a full download from the start would
    // show up as a third.
    EXPECT_EQ(downloadRequests(), 2);
    installerRan();
    QFile file(installerPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The resumed file, partial part plus the range, must equal the published installer byte for
    // byte.
    EXPECT_EQ(file.readAll(), installer());
}

TEST_F(UpdatesEndToEnd, FileChangedAfterPrefetchIsRefusedThenFetchedAgain) {
    offer();
    make();
    signIn();
    prefetched();
    ASSERT_TRUE(app->state().downloaded.has_value());
    {
        QFile file(installerPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Offset 12 lies in the script's first line, so the digest changes while the size stays
        // the same.
        ASSERT_TRUE(file.seek(12));
        ASSERT_EQ(file.write("X"), 1);
    }
    EXPECT_FALSE(run(app->installUpdate()));
    EXPECT_EQ(app->state().updateError, kDamaged);
    // A refused file is dropped from the state, so the next install fetches it again instead of
    // reusing it.
    EXPECT_FALSE(app->state().downloaded.has_value());
    EXPECT_FALSE(QFile::exists(marker()));

    EXPECT_TRUE(run(app->installUpdate()));
    EXPECT_EQ(downloadRequests(), 2);
    installerRan();
}

// Each case publishes build 22 with one field replaced, with auto update off so nothing is fetched
// before the install; the install must fail with kDamaged at stage "update" and must never run the
// installer.
TEST_F(UpdatesEndToEnd, ForgedOffersNeverStart) {
    // A signature that the key did make, but over build 23 of the same file.
    const auto otherBuild =
        server().setUpdate({{"file", "setup.exe"},
                            {"version", "0.7.0"},
                            {"build", 23},
                            {"content_base64", installer().toBase64().toStdString()}});
    // A real signature by the server's key, but over build 23's record, so it does not match the
    // build-22 offer.
    const auto otherSignature = otherBuild["update"]["signature"];
    const auto genuine = offer()["update"];

    struct Case {
        const char* name;
        DevServer::Json override;
    };
    const std::vector<Case> cases = {
        {"signature of another build", {{"signature", otherSignature}}},
        {"signature by another key",
         {{"signature", QByteArray(64, '\1').toBase64().toStdString()}}},
        {"wrong size", {{"size", genuine["size"].get<qint64>() + 1}}},
        {"wrong digest", {{"sha256", std::string(64, '0')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt by hand for each case; a fresh platform store, cleared events and
        // an emptied updates folder keep a file or setting from the previous case from being
        // reused.
        TearDown();
        SetUp();
        platform = std::make_shared<MemoryPlatformStore>();
        events.clear();
        QDir(updatesFolder()).removeRecursively();
        offer(c.override);
        make(/*autoUpdate=*/false);
        signIn();
        // Sign-in's refresh must announce the offer exactly once, even though it will later be
        // refused.
        EXPECT_EQ(std::count(events.begin(), events.end(), AppEvent::updateAvailable), 1);
        EXPECT_FALSE(run(app->installUpdate()));
        EXPECT_EQ(app->state().updateError, kDamaged);
        EXPECT_EQ(app->state().failStage, QStringLiteral("update"));
        EXPECT_FALSE(QFile::exists(marker()));
    }
}

TEST_F(UpdatesEndToEnd, SpeedTestAndScrubbedReportReachTheServer) {
    make();
    signIn();
    run(app->connect());
    ASSERT_EQ(app->state().status, VpnStatus::connected);

    std::vector<SpeedPhase> phases;
    // The callback is called with no value when a phase starts and with values as progress, so
    // only phase starts are collected.
    const auto measured = run(app->speedTest([&](SpeedPhase phase, std::optional<double> value) {
        if (!value) {
            phases.push_back(phase);
        }
    }));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(phases, (std::vector<SpeedPhase>{SpeedPhase::latency, SpeedPhase::download,
                                               SpeedPhase::upload}));
    EXPECT_GT(measured->download, 0.0);
    EXPECT_GT(measured->upload, 0.0);
    int speedRequests = 0;
    for (const auto& request : server().requests("direct")) {
        speedRequests += request["path"].get<std::string>().rfind("/v1/speed", 0) == 0 ? 1 : 0;
    }
    // Exactly two requests under /v1/speed must reach the server on the direct path.
    EXPECT_EQ(speedRequests, 2);

    // Secrets that ended up in the log must not leave the machine.
    const QString token = *app->state().deviceToken;
    const QString key = QStringLiteral("ygjc38Gy0ApFegsGVQZD/Re5Ujs8iTOOgqja2U70lpY=");
    log->add(QStringLiteral("проба: 203.0.113.9, [2001:db8::7], ключ ") + key +
             QStringLiteral(", токен ") + token);
    run(app->sendReport(QStringLiteral("slow from 198.51.100.4")));
    const auto reports = server().reports();
    ASSERT_EQ(reports.size(), 1u);
    // dump() serialises the whole report, so a secret left in any field is found.
    const std::string text = reports[0]["report"].dump();
    for (const QString& secret : {QStringLiteral("203.0.113.9"), QStringLiteral("2001:db8::7"),
                                  QStringLiteral("198.51.100.4"), key, token}) {
        EXPECT_EQ(text.find(secret.toStdString()), std::string::npos) << secret.toStdString();
    }
    // The user's comment is sent with its address replaced by a placeholder.
    EXPECT_NE(text.find("Комментарий: slow from [адрес]"), std::string::npos);
    EXPECT_EQ(reports[0]["report"]["app_version"], "0.6.9 (21)");
}

}  // namespace
}  // namespace nolvara::testing
