/*
 * Exercises the in-memory application log, its scrubber, the file sink and start-time trimming
 * against a virtual or fixed clock. AppLog keeps raw timestamped lines up to a capacity, hands out
 * scrubbed text and forwards each scrubbed line with a full UTC stamp to an optional sink.
 * fileLogSink appends those lines to nolvara.log in a folder and rotates the file to nolvara.log.1
 * by size, while trimLog rotates or deletes week-old files for a given current time. The helpers
 * below build files with exact bytes and modification times, so each rotation rule can be checked
 * at its boundary.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <ctime>

#include "base/clock.h"
#include "core/app_log.h"

using namespace nolvara;

namespace {

// Fixed UTC start shared by most tests, so expected stamps such as 2026-01-05T09:00:00Z can be
// written as literals.
const QDateTime kStart(QDate(2026, 1, 5), QTime(9, 0, 0), Qt::UTC);

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A missing file reads as a marker distinct from an empty file, so a file that should exist
    // but does not fails the comparison visibly.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    // Truncate so a reused path holds exactly these bytes and nothing left over.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(contents), contents.size());
}

void setModified(const QString& path, const QDateTime& when) {
    QFile file(path);
    // setFileTime needs an open handle, and ReadWrite leaves the contents as they were written.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// Builds a line in the sink's on-disk format, which is what trimLog parses to find the first
// line's age.
QByteArray stampLine(const QDateTime& t, const char* text) {
    return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "Z " + text +
           "\n";
}

struct LogFolder {
    // Each LogFolder is a fresh temporary directory that is removed when it goes out of scope, so
    // loop iterations never share files.
    QTemporaryDir dir;
    QString current() const { return dir.filePath(QStringLiteral("nolvara.log")); }
    QString previous() const { return current() + QStringLiteral(".1"); }
};

}  // namespace

TEST(AppLog, KeepsTheLastCapacityLinesWithTheirTime) {
    VirtualClock clock(kStart);
    AppLog log(clock);
    for (int i = 1; i <= 201; ++i) {
        log.add(QStringLiteral("строка %1").arg(i));
        clock.advance(1s);
    }
    ASSERT_EQ(log.lines().size(), 200);
    EXPECT_EQ(log.lines().first(), QStringLiteral("09:00:01 строка 2"));
    EXPECT_EQ(log.lines().last(), QStringLiteral("09:03:20 строка 201"));
}

TEST(AppLog, KeepsLinesRawButHandsOutAndWritesThemScrubbed) {
    // The 999 ms are cut rather than rounded, so every stamp reads 09:05:03.
    VirtualClock clock(QDateTime(QDate(2025, 1, 31), QTime(9, 5, 3, 999), Qt::UTC));
    QStringList sunk;
    AppLog log(clock, 200, [&](const QString& line) { sunk.append(line); });
    log.add(QStringLiteral("узел 10.0.0.1"));
    log.add(QStringLiteral("готово"));

    // lines() still holds the address; only text() and the sink see it replaced.
    EXPECT_EQ(log.lines(), QStringList({QStringLiteral("09:05:03 узел 10.0.0.1"),
                                        QStringLiteral("09:05:03 готово")}));
    // text() joins lines with newlines and adds none after the last line.
    EXPECT_EQ(log.text(), QStringLiteral("09:05:03 узел [адрес]\n09:05:03 готово"));
    // The sink gets the date and a Z suffix but no trailing newline; the file sink adds that
    // itself.
    EXPECT_EQ(sunk, QStringList({QStringLiteral("2025-01-31T09:05:03Z узел [адрес]"),
                                 QStringLiteral("2025-01-31T09:05:03Z готово")}));
}

TEST(AppLog, EmptyLogHasEmptyText) {
    VirtualClock clock;
    AppLog log(clock);
    EXPECT_EQ(log.text(), QString());
}

// A clock that reports wall time in the local zone, as a system clock may.
class LocalTimeClock final : public Clock {
public:
    explicit LocalTimeClock(QDateTime local) : local_(std::move(local)) {}
    QDateTime now() const override { return local_; }
    // Only now() is exercised here, so the timer factories return empty pointers.
    std::unique_ptr<Timer> singleShot(Duration, std::function<void()>) override { return {}; }
    std::unique_ptr<Timer> periodic(Duration, std::function<void()>) override { return {}; }

private:
    QDateTime local_;
};

TEST(AppLog, UsesUtcTimeOfDayInAZoneEastOfUtc) {
    // TZ is saved and restored by hand, including the case where it was unset, so later tests see
    // the original zone.
    const QByteArray savedTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    // POSIX form for a zone nine hours ahead of UTC with no daylight saving; tzset makes the C
    // runtime reread it.
    qputenv("TZ", "JST-9");
    tzset();
    {
        LocalTimeClock clock(QDateTime(QDate(2026, 1, 5), QTime(23, 59, 59), Qt::LocalTime));
        // Guards against a platform ignoring TZ, which would make the assertions below
        // meaningless.
        ASSERT_EQ(clock.now().offsetFromUtc(), 9 * 3600) << "the zone did not take effect";
        QString sunk;
        AppLog log(clock, 200, [&](const QString& line) { sunk = line; });
        log.add(QStringLiteral("полночь"));
        // 23:59:59 at UTC+9 is 14:59:59 UTC on the same date, so the log converts to UTC before
        // formatting instead of printing local wall time.
        EXPECT_EQ(log.lines().value(0), QStringLiteral("14:59:59 полночь"));
        EXPECT_EQ(sunk, QStringLiteral("2026-01-05T14:59:59Z полночь"));
    }
    if (hadTz) {
        qputenv("TZ", savedTz);
    } else {
        qunsetenv("TZ");
    }
    tzset();
}

TEST(AppLogScrub, ReplacesAddressesAndKeysOnly) {
    // 44 characters is the length of 32 bytes in base64 with one padding sign.
    const QString key44 = QStringLiteral("q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8k=");
    ASSERT_EQ(key44.size(), 44);
    // A 39-character run is kept, while the 40-character URL-safe token with trailing padding
    // below becomes [ключ].
    const QString token39(39, QLatin1Char('a'));
    const QString urlToken40 = QStringLiteral("Ab-_") + QString(36, QLatin1Char('9'));
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("узел 10.0.0.1 ответил"), QStringLiteral("узел [адрес] ответил")},
        {QStringLiteral("fe80::1"), QStringLiteral("[адрес]")},
        {QStringLiteral("2001:db8:0:0:0:0:0:1"), QStringLiteral("[адрес]")},
        {QStringLiteral("к ::1 и 2a01:4f8::5:6 через"),
         QStringLiteral("к [адрес] и [адрес] через")},
        {QStringLiteral("ключ ") + key44 + QStringLiteral("."), QStringLiteral("ключ [ключ].")},
        {QStringLiteral("токен ") + token39, QStringLiteral("токен ") + token39},
        {QStringLiteral("t=") + urlToken40 + QStringLiteral("=="), QStringLiteral("t=[ключ]")},
        {QStringLiteral("1.2.3.4.5"), QStringLiteral("[адрес].5")},
        {QStringLiteral("узел1.2.3.4:443"), QStringLiteral("узел[адрес]:443")},
        // IPv4 goes first, so a mapped address ends as two replacements, never half an address.
        {QStringLiteral("::ffff:1.2.3.4"), QStringLiteral("[адрес]:[адрес]")},
        // Times, versions, ports and ordinary words stay.
        {QStringLiteral("09:05:03 версия 0.6.9 (21), порт 8443"),
         QStringLiteral("09:05:03 версия 0.6.9 (21), порт 8443")},
        {QStringLiteral("a1.2.3.4"), QStringLiteral("a1.2.3.4")},
        {QString(), QString()},
    };
    // Each input is printed on failure so the failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(AppLog::scrub(c.in), c.out) << c.in.toStdString();
    }
}

TEST(FileLogSink, AppendsOneUtf8LinePerMessage) {
    LogFolder folder;
    VirtualClock clock(kStart);
    // Chaining fileLogSink into AppLog means the file receives the scrubbed, UTC-stamped form of
    // each line.
    AppLog log(clock, 200, fileLogSink(clock, folder.dir.path()));
    log.add(QStringLiteral("первая 10.1.2.3"));
    clock.advance(1s);
    log.add(QStringLiteral("вторая"));
    // Nothing is buffered: the file holds both lines as soon as add returns.
    EXPECT_EQ(QString::fromUtf8(readAll(folder.current())),
              QStringLiteral("2026-01-05T09:00:00Z первая [адрес]\n2026-01-05T09:00:01Z вторая\n"));
}

TEST(FileLogSink, CreatesTheFolderOrFallsBackToMemory) {
    QTemporaryDir dir;
    VirtualClock clock(kStart);
    // Two missing levels and a space in the name show that the sink creates the whole path.
    const QString nested = dir.filePath(QStringLiteral("a/b/Nolvara VPN"));
    auto sink = fileLogSink(clock, nested);
    ASSERT_TRUE(sink);
    // Called directly, the sink writes the given text plus a newline, with no stamp of its own.
    sink(QStringLiteral("x"));
    EXPECT_EQ(readAll(QDir(nested).filePath(QStringLiteral("nolvara.log"))), QByteArray("x\n"));

    // A regular file where a folder is needed makes creation impossible, so fileLogSink returns an
    // empty function; an empty path does the same.
    writeFile(dir.filePath(QStringLiteral("plain")), "not a folder");
    EXPECT_FALSE(fileLogSink(clock, dir.filePath(QStringLiteral("plain/sub"))));
    EXPECT_FALSE(fileLogSink(clock, QString()));
    // An empty sink leaves AppLog working in memory only.
    AppLog memoryOnly(clock, 200, fileLogSink(clock, QString()));
    memoryOnly.add(QStringLiteral("в памяти"));
    EXPECT_EQ(memoryOnly.lines().size(), 1);
}

TEST(FileLogSink, DefaultFolderFollowsLocalAppData) {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("LOCALAPPDATA");
    const bool had = qEnvironmentVariableIsSet("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", QFile::encodeName(dir.path()));
    VirtualClock clock(kStart);
    // The default folder is resolved when the sink is made, so LOCALAPPDATA is restored right
    // away, before any assertion can end the test.
    auto sink = fileLogSink(clock);
    if (had) {
        qputenv("LOCALAPPDATA", saved);
    } else {
        qunsetenv("LOCALAPPDATA");
    }
    ASSERT_TRUE(sink);
    sink(QStringLiteral("y"));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("Nolvara VPN/nolvara.log"))), QByteArray("y\n"));
}

TEST(FileLogSink, RotatesOnlyAFileLargerThanOneMebibyte) {
    // 1 048 576 bytes is exactly one mebibyte and must stay; one byte more triggers rotation on
    // the next write, which replaces the old .1 file.
    for (const qint64 size : {qint64(1'048'576), qint64(1'048'577)}) {
        SCOPED_TRACE(size);
        LogFolder folder;
        VirtualClock clock(kStart);
        // A fresh first line, so the start-time rotation leaves the file alone.
        QByteArray big = stampLine(kStart.addSecs(-60), "старт");
        // Padding brings the file to exactly size bytes, counting the stamped first line.
        big.append(QByteArray(size - big.size(), 'x'));
        writeFile(folder.current(), big);
        writeFile(folder.previous(), "older");

        auto sink = fileLogSink(clock, folder.dir.path());
        ASSERT_TRUE(sink);
        sink(QStringLiteral("next"));
        if (size > 1'048'576) {
            EXPECT_EQ(readAll(folder.previous()), big);
            EXPECT_EQ(readAll(folder.current()), QByteArray("next\n"));
        } else {
            EXPECT_EQ(readAll(folder.previous()), QByteArray("older"));
            EXPECT_EQ(readAll(folder.current()), big + "next\n");
        }
    }
}

TEST(FileLogSink, LosesALineItCannotWriteAndGoesOn) {
    LogFolder folder;
    VirtualClock clock(kStart);
    AppLog log(clock, 200, fileLogSink(clock, folder.dir.path()));
    // A folder in the log file's place makes every append fail.
    ASSERT_TRUE(QDir().mkdir(folder.current()));
    log.add(QStringLiteral("потеряна"));
    // Once the path is free again the next line is written, so a failed write does not disable the
    // sink.
    ASSERT_TRUE(QDir().rmdir(folder.current()));
    log.add(QStringLiteral("записана"));
    // Both lines stay in memory even though only the second reached the file.
    EXPECT_EQ(log.lines().size(), 2);
    EXPECT_EQ(QString::fromUtf8(readAll(folder.current())),
              QStringLiteral("2026-01-05T09:00:00Z записана\n"));
}

TEST(TrimLog, RotatesWeekOldFilesAtStart) {
    const QDateTime now = kStart;
    // A current file whose first-line stamp is more than a week old, unparsable or empty is moved
    // over the previous file; a stamp under a week old or in the future keeps it in place; a
    // previous file modified more than a week ago is deleted.
    const struct {
        const char* name;
        QByteArray current;      // empty: no current file
        qint64 previousAgeDays;  // -1: no previous file
        bool currentMoved;       // the current file became the previous one
        bool previousKept;       // the old previous file is still there
    } cases[] = {
        {"first line 8 days old", stampLine(now.addDays(-8), "a"), 1, true, false},
        {"first line 6 days old", stampLine(now.addDays(-6), "a"), 1, false, true},
        {"first line from the future", stampLine(now.addDays(1), "a"), 1, false, true},
        {"no timestamp", QByteArray("garbage line\n"), -1, true, false},
        {"empty current file", QByteArray(""), -1, true, false},
        {"previous 8 days old", QByteArray(), 8, false, false},
        {"previous 6 days old", QByteArray(), 6, false, true},
        {"fresh current, previous 8 days old", stampLine(now.addSecs(-5), "a"), 8, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFolder folder;
        // A null QByteArray means no current file, while an empty but non-null one writes a
        // zero-byte file.
        const bool hasCurrent = !c.current.isNull();
        if (hasCurrent) {
            writeFile(folder.current(), c.current);
        }
        if (c.previousAgeDays >= 0) {
            writeFile(folder.previous(), "previous");
            setModified(folder.previous(), now.addDays(-c.previousAgeDays));
        }
        trimLog(folder.current(), folder.previous(), now);
        if (c.currentMoved) {
            EXPECT_FALSE(QFile::exists(folder.current()));
            // When the move happens the old previous file is overwritten, which is why
            // previousKept is false in those rows.
            EXPECT_EQ(readAll(folder.previous()), c.current);
        } else {
            EXPECT_EQ(QFile::exists(folder.current()), hasCurrent);
            EXPECT_EQ(QFile::exists(folder.previous()), c.previousKept);
        }
    }
}

TEST(TrimLog, NextLineAfterRotationStartsANewFile) {
    LogFolder folder;
    VirtualClock clock(kStart);
    const QByteArray old = stampLine(kStart.addDays(-8), "давно");
    writeFile(folder.current(), old);
    // By the time the first line is written, the 8-day-old file has been rotated, so the new line
    // starts a fresh nolvara.log.
    AppLog log(clock, 200, fileLogSink(clock, folder.dir.path()));
    log.add(QStringLiteral("сейчас"));
    EXPECT_EQ(readAll(folder.previous()), old);
    EXPECT_EQ(QString::fromUtf8(readAll(folder.current())),
              QStringLiteral("2026-01-05T09:00:00Z сейчас\n"));
}
