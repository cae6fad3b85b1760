/*
 * Runs real child processes through runProcess and checks argument passing, stdin, the working
 * directory, captured output and exit codes. It also checks how appDataDir follows LOCALAPPDATA.
 * runAndWait drives the Qt event loop until the coroutine has stored its result.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "base/async.h"
#include "base/paths.h"
#include "base/process.h"

using namespace nolvara;

namespace {
// Starts the coroutine detached, then spins processEvents in waits of up to 50 ms until the result
// is written. It gives up after 30 s, and in that case it returns a default-constructed
// ProcessResult.
ProcessResult runAndWait(const QString& program, const QStringList& args,
                         ProcessOptions options = {}) {
    std::optional<ProcessResult> result;
    startDetached([](QString p, QStringList a, ProcessOptions o,
                     std::optional<ProcessResult>& out) -> QCoro::Task<void> {
        out = co_await runProcess(p, a, o);
    }(program, args, options, result));
    QElapsedTimer guard;
    guard.start();
    while (!result && guard.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return result.value_or(ProcessResult{});
}
}  // namespace

TEST(RunProcess, PassesArgumentsVerbatimAndFeedsStdin) {
    QTemporaryDir dir;
    ProcessOptions options;
    options.standardInput = QByteArray("from stdin\n");
    options.workingDirectory = dir.path();
    // The argument with quotes, $() and ; would be mangled by any shell in between.
    const auto result =
        runAndWait(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("printf '%s|' \"$1\"; pwd; cat; echo err >&2; exit 3"),
                    QStringLiteral("x"), QStringLiteral("a 'b' $(c); d")},
                   options);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    // With sh -c, the argument "x" becomes $0, so $1 is the quoted string, printed verbatim. The
    // script then prints the working directory and then copies stdin.
    EXPECT_EQ(QString::fromUtf8(result.standardOutput),
              QStringLiteral("a 'b' $(c); d|") + dir.path() + QStringLiteral("\nfrom stdin\n"));
    EXPECT_EQ(result.standardError, "err\n");
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    const auto result = runAndWait(QStringLiteral("nolvara-no-such-program"), {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
}

TEST(AppDataDir, FollowsLocalAppData) {
    // The old value is put back only when it was non-empty; an empty or unset original is left
    // unset.
    const QByteArray saved = qgetenv("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", "/tmp/somewhere");
    EXPECT_EQ(appDataDir(), QStringLiteral("/tmp/somewhere/Nolvara VPN"));
    qunsetenv("LOCALAPPDATA");
    EXPECT_TRUE(appDataDir().endsWith(QStringLiteral("/Nolvara VPN")));
    if (!saved.isEmpty())
        qputenv("LOCALAPPDATA", saved);
}
