// The real engine against the fake tunnel program, with the probe pointed at a local HTTP peer.
// The engine's own waits run on a VirtualClock: a test advances it only once the real process
// has done what the case needs, so no case depends on how fast the machine is.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <vector>

#include "base/clock.h"
#include "base/lang.h"
#include "engine_test_support.h"
#include "fake_windows_tools.h"
#include "http_peer.h"
#include "vpn/process_vpn_engine.h"

using namespace nolvara;
using namespace nolvara::fakes;

namespace {

// The fake tunnel records the configuration it receives in fake-config.json, and the first test
// compares that file with exactly these bytes.
const QString kConfig = QStringLiteral("{\n  \"log\": {\n    \"level\": \"warn\"\n  }\n}");

// Returns an empty array when the file cannot be opened, so tunnelPid() reads 0 until the fake has
// written its pid file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signal 0 only checks existence. Success, or any error other than ESRCH (for example EPERM),
// means a process with that pid exists. Non-positive pids are rejected because kill treats 0 and
// negative values as process groups.
bool processAlive(qint64 pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

class EngineTest : public ::testing::Test {
protected:
    // English is set so error texts match the English expectations. The data directory lies inside
    // the temporary directory and its name contains a space. The peer answers 204 with an empty
    // body unless a test changes that.
    void SetUp() override {
        setCurrentLang(Lang::en);
        dataDir = QDir(tmp.path()).filePath(QStringLiteral("Nolvara VPN"));
        peer.answer(204, {});
        engine = makeEngine(QStringLiteral(NOLVARA_FAKE_TUNNEL));
    }

    // An engine that is not disconnected is stopped, so no fake tunnel process outlives the test.
    // After the engine is destroyed, one pump with an always-true condition delivers its deferred
    // deletions before the language is set back to Russian.
    void TearDown() override {
        if (engine->status() != VpnStatus::disconnected) {
            auto stopped = launch(engine->stop());
            EXPECT_TRUE(pumpUntil([&] { return stopped->done; }));
        }
        engine.reset();
        pumpUntil([] { return true; });
        setCurrentLang(Lang::ru);
    }

    // Builds an engine on the fixture's VirtualClock that probes the local peer and asks
    // answerExitAddress for the exit address. Every statusChanged value is appended to statuses in
    // the order it is emitted.
    std::unique_ptr<ProcessVpnEngine> makeEngine(const QString& executable) {
        ProcessVpnEngineOptions options;
        options.probeUrl = peer.url();
        options.exitAddress = [this] { return answerExitAddress(); };
        auto made = std::make_unique<ProcessVpnEngine>(clock, executable, dataDir, options);
        QObject::connect(made.get(), &VpnEngine::statusChanged, made.get(),
                         [this](VpnStatus status) { statuses.push_back(status); });
        return made;
    }

    // Counts each lookup and returns exitAnswer, which stays std::nullopt (a failed lookup) unless
    // a test sets it.
    QCoro::Task<std::optional<QString>> answerExitAddress() {
        ++exitCalls;
        co_return exitAnswer;
    }

    // What the fake tunnel program does once it has read its configuration.
    void script(const QString& text) {
        // A script may be written before the first start has created the data directory, so the
        // directory is made here first.
        ASSERT_TRUE(QDir().mkpath(dataDir));
        QFile file(QDir(dataDir).filePath(QStringLiteral("fake-script.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    QString fakeFile(const char* name) const {
        return QDir(dataDir).filePath(QString::fromLatin1(name));
    }
    qint64 tunnelPid() const { return readFile(fakeFile("fake-pid.txt")).toLongLong(); }

    // A rise in the number of taskkill calls recorded by FakeWindowsTools is how the start helpers
    // tell that a start has passed its taskkill.
    qsizetype taskkills() const { return tools.calls(QStringLiteral("taskkill")).size(); }

    // Starts the engine and runs until it waits out the settling delay with the process up:
    // once the start is past its taskkill, the only timer it can have is that delay.
    std::shared_ptr<Outcome<bool>> startAndSettle(QSet<QString> expected = {}) {
        // The count is taken before the start, so the wait also works for a second start when
        // earlier taskkills are already recorded.
        const qsizetype before = taskkills();
        auto started = launch(engine->start(kConfig, std::move(expected), [this] { ++progress; }));
        // done covers a start that fails before launching. Otherwise the wait ends once a new
        // taskkill is recorded and a timer is pending.
        EXPECT_TRUE(pumpUntil(
            [&] { return started->done || (taskkills() > before && clock.pendingCount() > 0); }));
        return started;
    }

    // Lets the settling delay pass and runs to the end of the start.
    void finish(const std::shared_ptr<Outcome<bool>>& started) {
        // 1500 ms is the settling delay these tests let pass; advancing by it releases the start
        // to probe and finish.
        clock.advance(std::chrono::milliseconds(1500));
        EXPECT_TRUE(pumpUntil([&] { return started->done; }));
    }

    QTemporaryDir tmp;
    QString dataDir;
    VirtualClock clock;
    FakeWindowsTools tools;
    HttpPeer peer;
    std::optional<QString> exitAnswer;
    int exitCalls = 0;
    int progress = 0;
    std::vector<VpnStatus> statuses;
    std::unique_ptr<ProcessVpnEngine> engine;
};

using Statuses = std::vector<VpnStatus>;
constexpr auto kOff = VpnStatus::disconnected;
constexpr auto kConnecting = VpnStatus::connecting;
constexpr auto kUp = VpnStatus::connected;
constexpr auto kStopping = VpnStatus::disconnecting;

TEST_F(EngineTest, ConnectsAndHandsTheProgramItsConfiguration) {
    ASSERT_TRUE(QDir().mkpath(dataDir));
    // An empty stale tunnel.json is left in the data directory; the start must remove it, as
    // checked further down.
    QFile stale(fakeFile("tunnel.json"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    // A captive portal's error page is still a complete answer.
    peer.answer(503, "portal");

    auto started = startAndSettle();
    EXPECT_EQ(progress, 0) << "progress comes only when probing begins";
    finish(started);

    ASSERT_EQ(started->error, std::nullopt);
    EXPECT_EQ(engine->status(), kUp);
    EXPECT_EQ(statuses, (Statuses{kConnecting, kUp}));
    EXPECT_EQ(progress, 1);
    // The settled start probed exactly once, and the 503 portal page counted as an answer.
    EXPECT_EQ(peer.requests(), 1);
    EXPECT_EQ(exitCalls, 0) << "no expected exit addresses: no exit check";
    ASSERT_TRUE(
        pumpUntil([&] { return readFile(fakeFile("fake-config.json")) == kConfig.toUtf8(); }));
    // The program gets run, -c, stdin, -D and the data directory as separate arguments (one per
    // line in the fake's record). It runs with the data directory as its working directory.
    EXPECT_EQ(QString::fromUtf8(readFile(fakeFile("fake-args.txt"))),
              QStringLiteral("run\n-c\nstdin\n-D\n") + dataDir + u'\n');
    EXPECT_EQ(QString::fromUtf8(readFile(fakeFile("fake-cwd.txt"))), dataDir);
    EXPECT_FALSE(QFile::exists(fakeFile("tunnel.json")));
    ASSERT_EQ(tools.calls(QStringLiteral("taskkill")).size(), 1);
    // The single taskkill forcibly ends every process with the tunnel's image name before the
    // launch.
    EXPECT_EQ(tools.calls(QStringLiteral("taskkill")).at(0).arguments,
              (QStringList{QStringLiteral("/F"), QStringLiteral("/IM"),
                           QStringLiteral("nolvara-tunnel.exe")}));

    // check() probes again while connected, which is the peer's second request, and reports true.
    auto checked = launch(engine->check());
    ASSERT_TRUE(pumpUntil([&] { return checked->done; }));
    EXPECT_EQ(checked->value, true);

    const qint64 pid = tunnelPid();
    EXPECT_TRUE(processAlive(pid));
    auto stopped = launch(engine->stop());
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; }));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kUp, kStopping, kOff}));
    // stop() completes only after the process is gone, passing through disconnecting before
    // disconnected.
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(engine->exitReason(), std::nullopt) << "a stopped tunnel did not end on its own";

    auto checkedAfter = launch(engine->check());
    ASSERT_TRUE(pumpUntil([&] { return checkedAfter->done; }));
    EXPECT_EQ(checkedAfter->value, false);
    EXPECT_EQ(peer.requests(), 2) << "no probe while disconnected";
}

// A missing executable fails the start with no tool call at all and no progress. Only connecting
// and then disconnected are broadcast.
TEST_F(EngineTest, MissingProgramFailsBeforeAnythingRuns) {
    engine = makeEngine(QDir(tmp.path()).filePath(QStringLiteral("no-such-tunnel")));
    auto started = launch(engine->start(kConfig, {}, [this] { ++progress; }));
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
    EXPECT_EQ(started->error, QStringLiteral("VpnException: Tunnel component not found"));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kOff}));
    EXPECT_TRUE(tools.calls().isEmpty());
    EXPECT_EQ(progress, 0);
}

// The tunnel program ends on its own while the engine lets it settle.
struct EarlyExitCase {
    // Suffix of the generated test name.
    const char* name;
    // Script for the fake tunnel, written to fake-script.txt before the start.
    const char* script;
    // Expected start error without the "VpnException: " prefix.
    const char* message;
    const char* exitReason;  // nullptr: not compared (lines of both streams, order open)
};

class EarlyExitTest : public EngineTest, public ::testing::WithParamInterface<EarlyExitCase> {};

// The status drops to disconnected while the start is still in its settling wait. The start itself
// fails only after the clock passes the delay, with no probe and no progress.
TEST_P(EarlyExitTest, FailsWithTheProgramsLastErrorLine) {
    const auto& c = GetParam();
    script(QString::fromUtf8(c.script));
    auto started = startAndSettle();
    // The exit is noticed during the wait, before the start looks at it.
    ASSERT_TRUE(pumpUntil([&] { return engine->status() == kOff; }));
    if (c.exitReason) {
        EXPECT_EQ(engine->exitReason(), QString::fromUtf8(c.exitReason));
    } else {
        EXPECT_TRUE(engine->exitReason().value_or(QString()).startsWith(QStringLiteral("код 1: ")));
    }
    EXPECT_FALSE(started->done);
    finish(started);
    EXPECT_EQ(started->error, QStringLiteral("VpnException: ") + QString::fromUtf8(c.message));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kOff}));
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(peer.requests(), 0);
}

// Per these cases, the message comes from the last kept ERROR or FATAL line: the text after its
// first bracket, trimmed, or the whole line unchanged when it has no bracket. Access denied maps
// to the administrator message. Only twenty lines are kept, so an error followed by twenty more is
// lost. The exit reason is the code plus at most the last three lines, joined with " | ". In the
// last case the lines are "INFO a", "ERROR[1] cut", "INFO b", an empty line and "bad" followed by
// replacement characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, EarlyExitTest,
    ::testing::Values(
        EarlyExitCase{"AccessDenied",
                      "out INFO[0000] starting\n"
                      "err FATAL[0000] start service: open tun: Access is denied.\nexit 1\n",
                      "Administrator rights are required: run Nolvara VPN as administrator",
                      nullptr},
        EarlyExitCase{"ErrorWithBracketIsCutAfterTheFirstBracket",
                      "err ERROR[0001] outbound/vless[vpn]: dial tcp: refused  \nexit 2\n",
                      "outbound/vless[vpn]: dial tcp: refused",
                      "код 2: ERROR[0001] outbound/vless[vpn]: dial tcp: refused  "},
        EarlyExitCase{"ErrorWithoutBracketIsWhole", "out ERROR no brackets here \nexit 1\n",
                      "ERROR no brackets here ", "код 1: ERROR no brackets here "},
        EarlyExitCase{"OlderErrorBehindNewerLines",
                      "err FATAL[0002] decode config: bad key\nerr INFO one\nerr INFO two\n"
                      "err INFO three\nerr INFO four\nexit 1\n",
                      "decode config: bad key", "код 1: INFO two | INFO three | INFO four"},
        EarlyExitCase{"NoErrorLine", "out INFO just stopping\nexit 3\n", "The tunnel did not start",
                      "код 3: INFO just stopping"},
        EarlyExitCase{"NoOutputAtAll", "exit 1\n", "The tunnel did not start", "код 1"},
        EarlyExitCase{"ErrorPushedOutOfTheTwentyLines",
                      "err ERROR[0000] lost\nerr 1\nerr 2\nerr 3\nerr 4\nerr 5\nerr 6\nerr 7\n"
                      "err 8\nerr 9\nerr 10\nerr 11\nerr 12\nerr 13\nerr 14\nerr 15\nerr 16\n"
                      "err 17\nerr 18\nerr 19\nerr 20\nexit 1\n",
                      "The tunnel did not start", "код 1: 18 | 19 | 20"},
        // CR, LF and CR LF all end lines, also across writes; an unfinished last line counts;
        // malformed UTF-8 is replaced, not fatal.
        EarlyExitCase{"LineEndingsAndBadBytes",
                      "raw-err INFO a\\r\nraw-err \\nERROR[1] cut\\rINFO b\\n\\r\\nbad \\xff\\xfe\n"
                      "exit 4\n",
                      "cut", "код 4: INFO b |  | bad \xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the language switched to Russian before the start, the same access-denied line yields the
// Russian administrator message.
TEST_F(EngineTest, MessagesFollowTheCurrentLanguage) {
    setCurrentLang(Lang::ru);
    script(QStringLiteral("err FATAL[0000] Access is denied.\nexit 1\n"));
    auto started = startAndSettle();
    ASSERT_TRUE(pumpUntil([&] { return engine->status() == kOff; }));
    finish(started);
    EXPECT_EQ(started->error,
              QStringLiteral("VpnException: Нужны права администратора: запустите Нолвара ВПН от "
                             "имени администратора"));
}

TEST_F(EngineTest, StopDuringTheWaitWinsAndLeavesNothingRunning) {
    auto started = startAndSettle();
    // Waits for the pid file so the pid checked below belongs to the launched process.
    ASSERT_TRUE(pumpUntil([&] { return tunnelPid() > 0; }));
    const qint64 pid = tunnelPid();
    // Stopping during the settling wait ends the process before the delay passes, and the statuses
    // never reach connected.
    auto stopped = launch(engine->stop());
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; }));
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kStopping, kOff}));

    finish(started);
    ASSERT_TRUE(started->error.has_value());
    EXPECT_TRUE(started->error == QStringLiteral("VpnException: The tunnel did not start") ||
                started->error == QStringLiteral("VpnException: Connection cancelled"))
        << started->error->toStdString();
    EXPECT_EQ(statuses, (Statuses{kConnecting, kStopping, kOff}))
        << "the superseded start leaves the status alone";
    EXPECT_EQ(engine->exitReason(), std::nullopt);
    EXPECT_EQ(progress, 0);
}

TEST_F(EngineTest, StopWhenDisconnectedDoesNothing) {
    auto stopped = launch(engine->stop());
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; }));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(engine->status(), kOff);
}

TEST_F(EngineTest, NewerStartReplacesTheRunningTunnel) {
    auto first = startAndSettle();
    finish(first);
    ASSERT_EQ(first->error, std::nullopt);
    // Waits for the first tunnel's pid file so firstPid is the real process.
    ASSERT_TRUE(pumpUntil([&] { return tunnelPid() > 0; }));
    const qint64 firstPid = tunnelPid();

    auto second = startAndSettle();
    // Once the second start has passed its taskkill and is settling, the first tunnel's process
    // must already be gone.
    EXPECT_FALSE(processAlive(firstPid)) << "the old tunnel is killed before the new one starts";
    finish(second);
    ASSERT_EQ(second->error, std::nullopt);
    // The pid file can still hold the first pid for a while, so the wait is for a different
    // positive pid.
    ASSERT_TRUE(pumpUntil([&] { return tunnelPid() > 0 && tunnelPid() != firstPid; }));
    EXPECT_TRUE(processAlive(tunnelPid()));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kUp, kConnecting, kUp}));
    EXPECT_EQ(engine->exitReason(), std::nullopt) << "a replaced tunnel is no longer current";
}

TEST_F(EngineTest, NewerStartSupersedesOneThatIsStillWaiting) {
    auto first = startAndSettle();
    // Launched without settling: the second start's taskkill ends the first process while the
    // first start is still in its delay. One advance of 1500 ms then expires both pending delays.
    auto second = launch(engine->start(kConfig, {}, [] {}));
    // The second start kills the first one's process, then settles too: two delays pending.
    ASSERT_TRUE(pumpUntil([&] { return taskkills() == 2 && clock.pendingCount() == 2; }));
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(first->error, QStringLiteral("VpnException: The tunnel did not start"));
    EXPECT_EQ(second->error, std::nullopt);
    EXPECT_EQ(statuses, (Statuses{kConnecting, kUp}))
        << "the first start's failure must not report disconnected";
}

TEST_F(EngineTest, TunnelThatDiesLaterReportsWhyItEnded) {
    // wait-file makes the fake pause until a file named die appears in the data directory. The
    // tunnel is therefore connected before it writes its last lines and exits with code 7.
    script(
        QStringLiteral("out INFO up\nwait-file die\nout ERROR[0009] connection lost\n"
                       "out INFO bye\nexit 7\n"));
    auto started = startAndSettle();
    finish(started);
    ASSERT_EQ(started->error, std::nullopt);

    QFile trigger(fakeFile("die"));
    ASSERT_TRUE(trigger.open(QIODevice::WriteOnly));
    trigger.close();
    ASSERT_TRUE(pumpUntil([&] { return engine->status() == kOff; }));
    EXPECT_EQ(statuses, (Statuses{kConnecting, kUp, kOff}));
    // The exit reason holds the code and the three lines written, in order.
    EXPECT_EQ(engine->exitReason(),
              QStringLiteral("код 7: INFO up | ERROR[0009] connection lost | INFO bye"));

    auto stopped = launch(engine->stop());
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; }));
    EXPECT_EQ(statuses.size(), 3u) << "stop when already down broadcasts nothing";
}

TEST_F(EngineTest, ProbeThatNeverAnswersFailsAfterTwoAttempts) {
    // The peer reads probe requests and never answers, so only the clock can end each attempt.
    peer.silence();
    auto started = startAndSettle();
    ASSERT_TRUE(pumpUntil([&] { return tunnelPid() > 0; }));
    const qint64 pid = tunnelPid();
    // The settling delay passes and probing begins, which calls the progress callback once.
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(progress, 1);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(pumpUntil([&] { return peer.requests() == attempt; }));
        // Whichever step the attempt is in, its limit runs out; the next attempt's limits lie
        // beyond this advance.
        clock.advance(std::chrono::seconds(6));
    }
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
    // After two unanswered attempts the start fails and the status returns to disconnected without
    // ever reaching connected. The tunnel process is ended too.
    EXPECT_EQ(started->error, QStringLiteral("VpnException: The server is not responding"));
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(statuses, (Statuses{kConnecting, kOff}));
    EXPECT_FALSE(processAlive(pid));
}

// The exit-address check, by what is expected and what the lookup says.
struct ExitCase {
    const char* name;
    // Exit addresses handed to start(); an empty set means no check.
    QSet<QString> expected;
    // What answerExitAddress returns; std::nullopt stands for a failed lookup.
    std::optional<QString> lookup;
    // Expected number of lookups.
    int calls;
    const char* error;  // nullptr: connects
};

class ExitAddressTest : public EngineTest, public ::testing::WithParamInterface<ExitCase> {};

// Each case sets the lookup answer, starts with its expected set, and checks the lookup count and
// the result.
TEST_P(ExitAddressTest, DecidesWhetherTrafficUsesTheTunnel) {
    const auto& c = GetParam();
    exitAnswer = c.lookup;
    auto started = startAndSettle(c.expected);
    finish(started);
    EXPECT_EQ(exitCalls, c.calls);
    if (c.error) {
        EXPECT_EQ(started->error, QStringLiteral("VpnException: ") + QString::fromUtf8(c.error));
        EXPECT_EQ(statuses, (Statuses{kConnecting, kOff}));
        // A failed exit check ends the tunnel process as well as failing the start.
        EXPECT_FALSE(processAlive(tunnelPid()));
    } else {
        EXPECT_EQ(started->error, std::nullopt);
        EXPECT_EQ(statuses, (Statuses{kConnecting, kUp}));
    }
}

// A matching address connects and a different one fails the start. A failed lookup does not fail
// it. An empty expected set makes no lookup at all, whatever the lookup would say.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitAddressTest,
    ::testing::Values(
        ExitCase{
            "Matches", {QStringLiteral("203.0.113.7")}, QStringLiteral("203.0.113.7"), 1, nullptr},
        ExitCase{"Differs",
                 {QStringLiteral("203.0.113.7")},
                 QStringLiteral("198.51.100.1"),
                 1,
                 "Traffic bypasses VPN — the tunnel is not working"},
        ExitCase{"LookupFailedCountsAsPassed",
                 {QStringLiteral("203.0.113.7")},
                 std::nullopt,
                 1,
                 nullptr},
        ExitCase{"NothingExpectedSkipsTheCheck", {}, QStringLiteral("198.51.100.1"), 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// forget() deletes tunnel.json from the data directory even though no tunnel was ever started.
TEST_F(EngineTest, ForgetRemovesTheOldConfigurationFile) {
    ASSERT_TRUE(QDir().mkpath(dataDir));
    QFile stale(fakeFile("tunnel.json"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    auto forgotten = launch(engine->forget());
    ASSERT_TRUE(pumpUntil([&] { return forgotten->done; }));
    EXPECT_FALSE(QFile::exists(fakeFile("tunnel.json")));
}

}  // namespace
