// The firewall kill switch wired to real processes: a fake "powershell" on PATH records what it
// was given, and the remembered defaults go to a real file under a temporary LOCALAPPDATA.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "base/clock.h"
#include "base/lang.h"
#include "base/process.h"
#include "fakes/windows_tools/fake_windows_tools.h"
#include "unit/kill_switch/kill_switch_support.h"
#include "vpn/kill_switch.h"

using namespace nolvara;
using namespace nolvara::testing;
using nolvara::fakes::FakeWindowsTools;
using nolvara::fakes::ToolAnswer;
using WFKS = WindowsFirewallKillSwitch;

namespace {

// Pumps the event loop until `done` holds; the guard only stops a broken test from hanging.
template <typename Done>
void pumpUntil(Done done) {
    // Each pass handles events for at most 20 ms before `done` is checked again, so a test waits
    // no longer than needed once its condition holds.
    QElapsedTimer guard;
    guard.start();
    while (!done() && guard.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

// Runs a coroutine to completion on this thread. observe records the result, error message and
// detail into `out`, and the loop is pumped until `finished` is set, so each call here blocks the
// test until the kill switch answers or the 30-second guard runs out.
template <typename T>
Outcome<T> await(QCoro::Task<T> task) {
    Outcome<T> out;
    observe(std::move(task), out);
    pumpUntil([&] { return out.finished; });
    return out;
}

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
public:
    // The old state is captured before overwriting, so the destructor can tell a variable that was
    // unset from one that was set to an empty value.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    // Unsets rather than restores when the variable did not exist, so a missing LOCALAPPDATA or
    // PATH stays missing for later tests.
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, possibly after another scope had changed
    // it again.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; every caller passes a string
    // literal.
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Member order matters: localAppData is built before env so LOCALAPPDATA can point at its path,
// and members are destroyed in reverse, so the variable is restored before the temporary folder is
// removed.
class KillSwitchIntegration : public ::testing::Test {
protected:
    // Error messages below are compared as English text, so the language is fixed before each
    // test.
    void SetUp() override { setCurrentLang(Lang::en); }
    void TearDown() override { setCurrentLang(Lang::ru); }

    // A missing or unreadable file gives an empty string, the same as an empty file; the tests use
    // QFile::exists where presence matters.
    QString fileText() const {
        QFile file(savedDefaultsPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir localAppData;
    ScopedEnv env{"LOCALAPPDATA", QFile::encodeName(localAppData.path())};
    RealClock clock;
};

}  // namespace

// One kill switch object goes through every step and PowerShell calls accumulate in the fake. Call
// 0 is the first enable, 1 the second enable, 2 the refused disable, 3 the successful disable and
// 4 the disable without a file, which is what the indices below rely on.
TEST_F(KillSwitchIntegration, RunsPowerShellAndKeepsTheUsersDefaults) {
    FakeWindowsTools tools;
    auto killSwitch = createFirewallKillSwitch(clock);
    // The expected script embeds the running binary and a tunnel executable beside it, both with
    // native separators, because the kill switch derives both paths the same way.
    const QString app = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QString tunnel = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                    QStringLiteral("/nolvara-tunnel.exe"));
    const QString file = localAppData.filePath(QStringLiteral("Nolvara VPN/firewall.txt"));
    // The path follows LOCALAPPDATA, which the fixture points at the temporary folder, so the real
    // file writer is used without touching the user's data.
    EXPECT_EQ(savedDefaultsPath(), file);

    // First enable on a clean system: PowerShell prints the defaults (CRLF, as on Windows).
    tools.queue(QStringLiteral("powershell"),
                ToolAnswer::output("Domain=NotConfigured\r\nPrivate=NotConfigured\r\n"
                                   "Public=Block\r\n"));
    const auto first = await(killSwitch->enable(false, {QStringLiteral("203.0.113.7")}));
    ASSERT_TRUE(first.value) << first.errorMessage.toStdString();
    auto calls = tools.calls(QStringLiteral("powershell"));
    ASSERT_EQ(calls.size(), 1);
    // The script travels as an encoded command in the arguments, not on standard input.
    // decodeEncodedCommand turns it back into text, and encodingPrefix is what precedes every
    // script.
    EXPECT_EQ(
        decodeEncodedCommand(calls[0].arguments),
        encodingPrefix() + WFKS::enableScript(false, {QStringLiteral("203.0.113.7")}, app, tunnel));
    EXPECT_TRUE(calls[0].standardInput.isEmpty());
    // Three CRLF-terminated lines become one record: line endings are dropped and the lines are
    // joined with ';'.
    EXPECT_EQ(fileText(),
              QStringLiteral("Domain=NotConfigured;Private=NotConfigured;Public=Block"));

    // Our rules exist now: nothing is printed and the file keeps the user's defaults.
    tools.queue(QStringLiteral("powershell"), ToolAnswer::output(""));
    // Empty output means the defaults were not printed again, so the earlier record must not be
    // overwritten with nothing.
    ASSERT_TRUE(await(killSwitch->enable(true, {})).value);
    EXPECT_EQ(fileText(),
              QStringLiteral("Domain=NotConfigured;Private=NotConfigured;Public=Block"));

    // A failed restore keeps the file; a successful one restores from it and removes it.
    tools.queue(QStringLiteral("powershell"),
                ToolAnswer::exit(1).withStderr("Set-NetFirewallProfile : Access is denied.\r\n"));
    // The refusal maps to the rights message, while the detail is the error text with its trailing
    // CRLF trimmed.
    const auto denied = await(killSwitch->disable());
    EXPECT_EQ(denied.errorMessage, QStringLiteral("Administrator rights are required"));
    EXPECT_EQ(denied.detail, QStringLiteral("Set-NetFirewallProfile : Access is denied."));
    // A failed restore must keep the saved defaults, or a later disable could no longer put the
    // user's profiles back.
    EXPECT_TRUE(QFile::exists(file));

    // This is call 3; the saved record is passed into the disable script and the file goes only
    // after that run succeeds.
    ASSERT_TRUE(await(killSwitch->disable()).value);
    calls = tools.calls(QStringLiteral("powershell"));
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(scriptOf(calls[3].arguments),
              WFKS::disableScript(QStringLiteral("Domain=NotConfigured;Private=NotConfigured;"
                                                 "Public=Block")));
    EXPECT_FALSE(QFile::exists(file));

    // Without the file every profile goes back to NotConfigured, and the rules still go.
    ASSERT_TRUE(await(killSwitch->disable()).value);
    // Call 4: with no saved record the script is built from std::nullopt.
    EXPECT_EQ(scriptOf(tools.calls(QStringLiteral("powershell")).at(4).arguments),
              WFKS::disableScript(std::nullopt));
}

// Four calls are started without awaiting any of them. The first answer is held, so any script run
// in parallel would show up as a second recorded call before the release.
TEST_F(KillSwitchIntegration, CallsMadeWithoutWaitingRunInOrderOneAtATime) {
    FakeWindowsTools tools;
    auto killSwitch = createFirewallKillSwitch(clock);
    // Only the first run is held and queued once; every later run gets the standing answer "yes",
    // which makes active() report true.
    tools.queue(QStringLiteral("powershell"), ToolAnswer::output("Domain=Block\n").held());
    tools.answer(QStringLiteral("powershell"), ToolAnswer::output("yes\n"));
    Outcome<void> enable, up, disable;
    Outcome<bool> active;
    observe(killSwitch->enable(true, {}), enable);
    observe(killSwitch->tunnelUp(), up);
    observe(killSwitch->active(), active);
    observe(killSwitch->disable(), disable);

    // Waiting for exactly one recorded call means the enable has started and the others are still
    // queued behind it.
    pumpUntil([&] { return tools.calls().size() == 1; });
    // Give a wrongly started second script the chance to show up before looking.
    const auto firstRun = await(runProcess(QStringLiteral("true"), {}));
    ASSERT_TRUE(firstRun.value);
    EXPECT_EQ(tools.calls().size(), 1) << "the others wait for the first";
    tools.release(QStringLiteral("powershell"));
    pumpUntil([&] { return disable.finished; });

    // Each outcome holds a value only on success, so this checks that all three void calls
    // succeeded.
    EXPECT_TRUE(enable.value && up.value && disable.value);
    EXPECT_EQ(active.value, true);
    // Scripts are collected in call order, which must match the order the calls were made.
    QStringList scripts;
    for (const auto& call : tools.calls(QStringLiteral("powershell"))) {
        scripts << scriptOf(call.arguments);
    }
    // The disable restores what the enable queued before it remembered.
    EXPECT_EQ(scripts,
              (QStringList{
                  WFKS::enableScript(
                      true, {}, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()),
                      QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                               QStringLiteral("/nolvara-tunnel.exe"))),
                  WFKS::tunnelUpScript(), WFKS::activeScript(),
                  WFKS::disableScript(QStringLiteral("Domain=Block"))}));
    // The disable consumed the record the enable saved, so no file is left.
    EXPECT_FALSE(QFile::exists(savedDefaultsPath()));
}

// The byte \xff is not valid UTF-8 and becomes U+FFFD. Standard error follows standard output
// after a newline and keeps its own CRLF, and exit code 7 is passed through unchanged.
TEST_F(KillSwitchIntegration, RunnerJoinsBothStreamsAsUtf8) {
    FakeWindowsTools tools;
    tools.answer(QStringLiteral("powershell"),
                 ToolAnswer::output("Сеть\xff out", 7).withStderr("ошибка\r\n"));
    const auto result = await(processKillSwitchRunner()(QStringLiteral("powershell"), {}));
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->code, 7);
    EXPECT_EQ(result.value->out, QStringLiteral("Сеть\uFFFD out\nошибка\r\n"));
}

// On a serialized error stream the detail keeps only the error strings: the escaped line endings
// and leading indentation collapse into single spaces, so both records read as one line.
TEST_F(KillSwitchIntegration, SerializedErrorStreamGivesAReadableDetail) {
    FakeWindowsTools tools;
    auto killSwitch = createFirewallKillSwitch(clock);
    tools.answer(QStringLiteral("powershell"),
                 ToolAnswer::exit(1).withStderr(
                     "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" "
                     "xmlns=\"http://schemas.microsoft.com/powershell/2004/04\"><S S=\"Error\">"
                     "New-NetFirewallRule : Отказано в доступе. _x000D__x000A_</S><S "
                     "S=\"Error\">    + CategoryInfo : PermissionDenied_x000D__x000A_</S></Objs>"));
    const auto out = await(killSwitch->enable(false, {}));
    EXPECT_EQ(out.errorMessage, QStringLiteral("Administrator rights are required"));
    EXPECT_EQ(out.detail,
              QStringLiteral("New-NetFirewallRule : Отказано в доступе. + CategoryInfo : "
                             "PermissionDenied"));
    // A failed enable must not leave a defaults record behind.
    EXPECT_FALSE(QFile::exists(savedDefaultsPath()));
}

// With PATH set to an empty folder the process cannot start: the failure becomes a
// ProcessException message with no detail, and active() reads it as no rules instead of an error.
TEST_F(KillSwitchIntegration, PowerShellMissingOrHanging) {
    {
        QTemporaryDir emptyBin;
        ScopedEnv path("PATH", QFile::encodeName(emptyBin.path()));
        auto killSwitch = createFirewallKillSwitch(clock);
        const auto up = await(killSwitch->tunnelUp());
        EXPECT_EQ(up.errorMessage, QStringLiteral("PowerShell did not respond (ProcessException)"));
        EXPECT_EQ(up.detail, std::nullopt);
        const auto active = await(killSwitch->active());
        EXPECT_EQ(active.value, false) << "no PowerShell counts as no rules";
    }
    FakeWindowsTools tools;
    tools.answer(QStringLiteral("powershell"), ToolAnswer::output("yes").held());
    // The real runner, counting finished runs so the test can wait for the abandoned one.
    auto finished = std::make_shared<int>(0);
    WFKS::Setup setup;
    // The inner coroutine takes its values as parameters rather than lambda captures, because the
    // temporary lambda is destroyed while the coroutine is still suspended, and parameters are
    // copied into the coroutine frame.
    setup.run = [finished](QString program, QStringList arguments) {
        return [](QString p, QStringList a,
                  std::shared_ptr<int> done) -> QCoro::Task<PowerShellResult> {
            auto result = co_await processKillSwitchRunner()(p, a);
            ++*done;
            co_return result;
        }(std::move(program), std::move(arguments), finished);
    };
    setup.readSaved = fileSavedDefaultsReader();
    setup.writeSaved = fileSavedDefaultsWriter();
    // The held answer cannot arrive within 100 ms, so tunnelUp ends by timeout.
    setup.timeout = 100ms;
    WFKS killSwitch(clock, std::move(setup));
    const auto hung = await(killSwitch.tunnelUp());
    EXPECT_EQ(hung.errorMessage, QStringLiteral("PowerShell did not respond (TimeoutException)"));
    // The timeout only stops waiting; the process is still running, so no run has finished yet.
    EXPECT_EQ(*finished, 0) << "nothing stops the late PowerShell";
    tools.release(QStringLiteral("powershell"));
    // The late run is waited for so that it does not outlive the test and its fake tools.
    pumpUntil([&] { return *finished == 1; });
    EXPECT_EQ(*finished, 1);
}

// ---------------------------------------------------------------------------------------------
// nolvara-tool killswitch-script

namespace {

// Runs the built command-line helper; a run that cannot start yields a default-constructed
// ProcessResult instead of an error, and the caller's checks then fail on it.
ProcessResult tool(const QStringList& args) {
    return await(runProcess(QStringLiteral(NOLVARA_TOOL), args)).value.value_or(ProcessResult{});
}

}  // namespace

TEST(KillSwitchTool, PrintsTheScriptsTheClientRuns) {
    // The apostrophe in the path checks that the helper quotes the path in the script exactly as
    // the client does.
    const QString app = QStringLiteral(R"(D:\Apps\It's\nolvara.exe)");
    struct Case {
        QStringList args;
        QString script;
    };
    // Without flags the helper assumes the installed program paths and allows LAN. --servers
    // splits on commas, keeping host names and IPv6 addresses whole. The tunnel defaults to a file
    // beside --app unless --tunnel gives one.
    const std::vector<Case> cases = {
        {{QStringLiteral("enable")},
         WFKS::enableScript(true, {}, QStringLiteral(R"(C:\Program Files\Nolvara VPN\nolvara.exe)"),
                            QStringLiteral(R"(C:\Program Files\Nolvara VPN\nolvara-tunnel.exe)"))},
        {{QStringLiteral("enable"), QStringLiteral("--no-lan"), QStringLiteral("--servers"),
          QStringLiteral("1.2.3.4,vpn.example.com,2001:db8::1"), QStringLiteral("--app"), app},
         WFKS::enableScript(false,
                            {QStringLiteral("1.2.3.4"), QStringLiteral("vpn.example.com"),
                             QStringLiteral("2001:db8::1")},
                            app, QStringLiteral(R"(D:\Apps\It's\nolvara-tunnel.exe)"))},
        {{QStringLiteral("enable"), QStringLiteral("--tunnel"), QStringLiteral("E:\\t.exe"),
          QStringLiteral("--app"), app},
         WFKS::enableScript(true, {}, app, QStringLiteral("E:\\t.exe"))},
        {{QStringLiteral("tunnel-up")}, WFKS::tunnelUpScript()},
        {{QStringLiteral("disable")}, WFKS::disableScript(std::nullopt)},
        {{QStringLiteral("disable"), QStringLiteral("--saved"),
          QStringLiteral("Domain=Allow;Public=Block")},
         WFKS::disableScript(QStringLiteral("Domain=Allow;Public=Block"))},
    };
    for (const auto& c : cases) {
        const auto result = tool(QStringList{QStringLiteral("killswitch-script")} + c.args);
        EXPECT_EQ(result.exitCode, 0) << c.args.join(QLatin1Char(' ')).toStdString();
        // The printed text must equal the client's script with the same prefix, byte for byte
        // after UTF-8 decoding.
        EXPECT_EQ(QString::fromUtf8(result.standardOutput), encodingPrefix() + c.script)
            << c.args.join(QLatin1Char(' ')).toStdString();
    }
}

TEST(KillSwitchTool, BadUsageExitsWithTwo) {
    // A missing subcommand, an unknown subcommand, an option without its value, an unknown flag
    // and stray positional words are all rejected.
    const std::vector<QStringList> bad = {
        {},
        {QStringLiteral("start")},
        {QStringLiteral("enable"), QStringLiteral("--servers")},
        {QStringLiteral("enable"), QStringLiteral("--lan")},
        {QStringLiteral("tunnel-up"), QStringLiteral("now")},
        {QStringLiteral("disable"), QStringLiteral("Domain=Allow")},
    };
    for (const auto& args : bad) {
        const auto result = tool(QStringList{QStringLiteral("killswitch-script")} + args);
        EXPECT_EQ(result.exitCode, 2) << args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(result.standardOutput.isEmpty());
        EXPECT_TRUE(result.standardError.startsWith("usage: nolvara-tool killswitch-script"));
    }
}
