#include <gtest/gtest.h>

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
    std::uniform_int_distribution<int> pause(0, 6000);  // microseconds after the first write
    qint64 stored = 0;
    int interrupted = 0;
    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE(run);
        QProcess writer;
        writer.start(QStringLiteral(STORE_CRASH_WRITER), {dir.path()});
        ASSERT_TRUE(writer.waitForStarted());
        // Random kill points: a short real wait once the writer is under way (this is a real
        // process, so there is no clock to drive).
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << writer.readAllStandardError().constData();
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
        const qint64 confirmed = lastReported(writer.readAllStandardOutput()).value_or(stored);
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
    EXPECT_GE(stored, 200) << "the writer must have made progress";
    FileStore store(dir.path());
    auto filler = nolvara::testsupport::observe(store.read(QStringLiteral("filler")));
    ASSERT_TRUE(filler->done);
    EXPECT_EQ(filler->value, std::optional<QString>(QString(32 * 1024, QLatin1Char('x'))))
        << "rewrites must keep the other keys";
    RecordProperty("writes", static_cast<int>(stored));
    RecordProperty("killedAfterCommitBeforeReport", interrupted);
}
