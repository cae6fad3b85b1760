#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "core/file_store.h"
#include "unit/log_store/outcome.h"

using namespace nolvara;

namespace {

// The last complete line the writer printed, i.e. the last value it knows to be stored.
std::optional<qint64> lastReported(const QByteArray& output) {
    const qsizetype end = output.lastIndexOf('\n');
    if (end < 0) {
        return std::nullopt;
    }
    const qsizetype start = output.lastIndexOf('\n', end - 1) + 1;
    bool ok = false;
    const qint64 value = output.mid(start, end - start).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

}  // namespace

TEST(StoreCrash, KilledWriterLeavesTheOldOrTheNewValue) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::mt19937 random(20260105);
    // Microseconds to wait after the first write before the kill. Adapted to the speed of the
    // build and the machine so that kills spread over about one write: runs that complete no
    // further write make it longer, runs that complete several make it shorter.
    int maxPause = 6000;
    qint64 stored = 0;
    int interrupted = 0;
    // 200 kills, but sanitizer builds on a busy machine start a process far more slowly: past
    // the time budget the test stops early, after a minimum of kills. Nothing asserts a duration.
    constexpr int kKills = 200;
    constexpr int kMinimumKills = 40;
    QElapsedTimer budget;
    budget.start();
    int run = 0;
    for (; run < kKills && (run < kMinimumKills || budget.elapsed() < 20000); ++run) {
        SCOPED_TRACE(run);
        QProcess writer;
        writer.start(QStringLiteral(STORE_CRASH_WRITER), {dir.path()});
        ASSERT_TRUE(writer.waitForStarted());
        // Random kill points: a short real wait once the writer is under way (this is a real
        // process, so there is no clock to drive).
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << writer.readAllStandardError().constData();
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxPause)(random)));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
        const QByteArray output = writer.readAllStandardOutput();
        const qint64 confirmed = lastReported(output).value_or(stored);
        const auto reported = output.count('\n');
        if (reported <= 1) {
            maxPause = std::min(maxPause * 3 / 2, 1'000'000);
        } else if (reported > 3) {
            maxPause = std::max(maxPause * 2 / 3, 1000);
        }
        ASSERT_GE(confirmed, stored);

        FileStore store(dir.path());
        auto read = nolvara::testsupport::observe(store.read(QStringLiteral("counter")));
        ASSERT_TRUE(read->done);
        ASSERT_EQ(read->error, QString()) << "the settings file must open after a crash";
        const qint64 now = read->value->value_or(QStringLiteral("0")).toLongLong();
        // Either the write the writer confirmed last, or the one it was in the middle of.
        ASSERT_TRUE(now == confirmed || now == confirmed + 1)
            << "stored " << now << ", last confirmed " << confirmed;
        interrupted += now == confirmed + 1 ? 1 : 0;
        stored = now;
    }
    EXPECT_GE(stored, run) << "every run must have stored at least one value";
    FileStore store(dir.path());
    auto filler = nolvara::testsupport::observe(store.read(QStringLiteral("filler")));
    ASSERT_TRUE(filler->done);
    EXPECT_EQ(filler->value, std::optional<QString>(QString(32 * 1024, QLatin1Char('x'))))
        << "rewrites must keep the other keys";
    RecordProperty("kills", run);
    RecordProperty("writes", static_cast<int>(stored));
    RecordProperty("killedAfterCommitBeforeReport", interrupted);
}
