/*
 * Checks the fake Windows tools harness end to end through runProcess. While a FakeWindowsTools
 * object lives, its bin directory leads PATH, and each started tool is recorded with its
 * arguments, standard input and working directory. Answers come first from a per-tool queue and
 * then from that tool's default answer. A held answer lets a test see the recorded call before the
 * process replies, and destroying the harness restores PATH. The local run helper drives one
 * coroutine to completion on the event loop, which keeps each test sequential.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "base/async.h"
#include "base/process.h"
#include "fakes/windows_tools/fake_windows_tools.h"

using namespace nolvara;
using nolvara::fakes::FakeWindowsTools;
using nolvara::fakes::ToolAnswer;

namespace {

// Pumps the event loop until `done` holds; the guard only stops a broken test from hanging.
template <typename Done>
void pumpUntil(Done done) {
    // The 30000 ms guard bounds the whole wait; each processEvents call blocks for at most 20 ms,
    // so the loop rechecks `done` often without spinning.
    QElapsedTimer guard;
    guard.start();
    while (!done() && guard.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

// Starts runProcess inside a detached coroutine that writes its result into a local optional, then
// pumps events until that optional is set; if the guard expires first the caller gets a
// default-constructed ProcessResult. The coroutine takes program, arguments and options by value,
// so they stay alive across its co_await.
ProcessResult run(const QString& program, const QStringList& args, ProcessOptions options = {}) {
    std::optional<ProcessResult> result;
    startDetached([](QString p, QStringList a, ProcessOptions o,
                     std::optional<ProcessResult>* out) -> QCoro::Task<void> {
        *out = co_await runProcess(p, a, o);
    }(program, args, options, &result));
    pumpUntil([&] { return result.has_value(); });
    return result.value_or(ProcessResult{});
}

}  // namespace

TEST(FakeWindowsTools, RecordsArgumentsStdinAndFolderExactly) {
    FakeWindowsTools tools;
    QTemporaryDir cwd;
    ProcessOptions options;
    options.workingDirectory = cwd.path();
    // Tabs, newlines, percent signs, quotes, Cyrillic and an empty argument must all survive.
    options.standardInput = QByteArray("line 1\r\n\tline 2 %41 \x01\xff", 22);
    const QStringList args{QStringLiteral("/c"), QStringLiteral("chcp 65001 >nul & netsh"),
                           QString(), QStringLiteral("a\tb\nc%20\"d\""),
                           QStringLiteral("Сеть дома")};
    const auto result = run(QStringLiteral("cmd"), args, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.standardOutput.isEmpty());

    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].tool, QStringLiteral("cmd"));
    EXPECT_EQ(calls[0].arguments, args);
    EXPECT_EQ(calls[0].standardInput, *options.standardInput);
    // Both paths are canonicalized, so an equivalent spelling of the temporary directory, such as
    // one through a symlink, still compares equal.
    EXPECT_EQ(QDir(calls[0].workingDirectory).canonicalPath(), QDir(cwd.path()).canonicalPath());

    // With no arguments, the recorded command line is just the tool name.
    run(QStringLiteral("tzutil"), {});
    ASSERT_EQ(tools.calls().size(), 2);
    EXPECT_TRUE(tools.calls(QStringLiteral("tzutil")).at(0).arguments.isEmpty());
    EXPECT_EQ(tools.calls(QStringLiteral("tzutil")).at(0).commandLine(), QStringLiteral("tzutil"));
}

TEST(FakeWindowsTools, AnswersFromQueueThenDefault) {
    FakeWindowsTools tools;
    tools.answer(QStringLiteral("reg"), ToolAnswer::output("default"));
    // Queued answers are consumed in order, so the first run gets exit code 1 with "oops" on
    // stderr. Once the queue is empty, the default answer repeats, which the two later runs check.
    tools.queue(QStringLiteral("reg"), ToolAnswer::output("first", 1).withStderr("oops"));
    tools.queue(QStringLiteral("reg"), ToolAnswer::output("second", 5));

    const auto first = run(QStringLiteral("reg"), {});
    EXPECT_EQ(first.standardOutput, "first");
    EXPECT_EQ(first.standardError, "oops");
    EXPECT_EQ(first.exitCode, 1);
    const auto second = run(QStringLiteral("reg"), {});
    EXPECT_EQ(second.standardOutput, "second");
    EXPECT_EQ(second.exitCode, 5);
    for (int i = 0; i < 2; ++i) {
        const auto later = run(QStringLiteral("reg"), {});
        EXPECT_EQ(later.standardOutput, "default");
        EXPECT_EQ(later.exitCode, 0);
    }
    // Another tool has its own (empty) answers.
    const auto other = run(QStringLiteral("schtasks"), {});
    // A tool with no configured answer still succeeds with empty output.
    EXPECT_TRUE(other.succeeded());
    EXPECT_TRUE(other.standardOutput.isEmpty());
}

TEST(FakeWindowsTools, HeldCallIsVisibleBeforeItAnswers) {
    FakeWindowsTools tools;
    // held() makes the fake process start and record its call, then wait until release() before
    // replying.
    tools.answer(QStringLiteral("powershell"), ToolAnswer::output("done").held());
    std::optional<ProcessResult> result;
    ProcessOptions options;
    options.standardInput = QByteArray("Get-NetFirewallRule");
    startDetached([](QString program, ProcessOptions o,
                     std::optional<ProcessResult>* out) -> QCoro::Task<void> {
        *out = co_await runProcess(program, {}, o);
    }(QStringLiteral("powershell"), options, &result));
    // The test waits on the recorded call rather than on the result, which shows that the call is
    // visible while the process is still running.
    pumpUntil([&] { return !tools.calls().isEmpty(); });
    ASSERT_EQ(tools.calls().size(), 1);
    EXPECT_EQ(tools.calls()[0].standardInput, "Get-NetFirewallRule");
    EXPECT_FALSE(result.has_value());

    // Releasing the held powershell lets it reply, after which the coroutine stores its result.
    tools.release(QStringLiteral("powershell"));
    pumpUntil([&] { return result.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->standardOutput, "done");
}

TEST(FakeWindowsTools, EveryToolNameIsInstalledAndPathIsRestored) {
    const QByteArray before = qgetenv("PATH");
    {
        FakeWindowsTools tools;
        // The harness's bin directory is prepended to PATH, so its tools shadow any real ones.
        EXPECT_TRUE(qgetenv("PATH").startsWith(QFile::encodeName(FakeWindowsTools::binDir())));
        const QStringList names =
            QStringLiteral("cmd reg tzutil tasklist taskkill rundll32 powershell schtasks netsh")
                .split(QLatin1Char(' '));
        // Each of the nine names is run once in order; `seen` must match `names` exactly, which
        // also shows that calls are recorded in start order.
        for (const QString& name : names) {
            EXPECT_TRUE(run(name, {}).succeeded()) << name.toStdString();
        }
        QStringList seen;
        for (const auto& call : tools.calls()) {
            seen.append(call.tool);
        }
        EXPECT_EQ(seen, names);
        EXPECT_FALSE(FakeWindowsTools::fixture(QStringLiteral("reg_geo_ru.txt")).isEmpty());
    }
    // After the harness is destroyed, PATH must be byte-for-byte what it was and
    // NOLVARA_FAKE_TOOLS_DIR must not be left set.
    EXPECT_EQ(qgetenv("PATH"), before);
    EXPECT_FALSE(qEnvironmentVariableIsSet("NOLVARA_FAKE_TOOLS_DIR"));
}
