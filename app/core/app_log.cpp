/*
 * Keeps an in-memory window of recent log lines stamped with the UTC time of day. It can also
 * forward each line, stamped with the full UTC date, to a sink. Both the sink copy and text() pass
 * through scrub, which masks IPv4 and IPv6 addresses and long key-like tokens; the stored lines
 * themselves stay unmasked. fileLogSink builds a sink that appends each line to a file in a
 * folder, rotating it to a ".1" copy once it passes the size limit and syncing to disk after every
 * line. trimLog runs once when that sink is made and rotates or removes files older than seven
 * days.
 */
#include "core/app_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <exception>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace nolvara {

namespace {

constexpr qint64 kKeepDays = 7;
// Exactly the length of "YYYY-MM-DDTHH:MM:SSZ", the stamp without its trailing space, which
// trimLog reads back.
constexpr int kStampBytes = 20;

QString timeOfDay(const QDateTime& utc) {
    const QTime t = utc.time();
    // The trailing space separates the stamp from the message.
    return QString::asprintf("%02d:%02d:%02d ", t.hour(), t.minute(), t.second());
}

// "2025-01-31T09:05:03Z " — whole seconds only, so the first 20 bytes of a file parse back.
QString fileStamp(const QDateTime& utc) {
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ ", d.year(), d.month(), d.day(),
                             t.hour(), t.minute(), t.second());
}

const QRegularExpression& pattern(int index) {
    // Default QRegularExpression options keep \d, \b and \w ASCII-only, as in ECMAScript, so a
    // Cyrillic letter next to an address counts as a word boundary.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)")),
        QRegularExpression(QStringLiteral(
            R"(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b|)"
            R"((?:\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*\b)")),
        QRegularExpression(QStringLiteral(R"([A-Za-z0-9+/_-]{40,}={0,2})")),
    };
    return patterns[index];
}

bool syncToDisk(QFile& file) {
    // flush only hands Qt's buffer to the OS; _commit or fsync then forces it onto the disk.
    // Either failing gives false, which callers ignore.
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Moves `current` over `previous`; false when either step fails.
bool rotate(const QString& current, const QString& previous) {
    // The old copy is removed first because QFile::rename will not overwrite an existing file.
    if (QFile::exists(previous) && !QFile::remove(previous)) {
        return false;
    }
    return QFile::rename(current, previous);
}

void appendLine(const QString& current, const QString& previous, const QString& line) {
    const QFileInfo info(current);
    // The size is checked before writing, so a file can pass kLogRotateBytes by up to one line
    // before it rotates.
    if (info.exists() && info.size() > kLogRotateBytes && !rotate(current, previous)) {
        return;  // this line is lost; the next one tries again
    }
    QFile file(current);
    // The file is opened for each line, so no handle is held between lines.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    if (file.write(bytes) != bytes.size()) {
        return;
    }
    (void)syncToDisk(file);
}

}  // namespace

AppLog::AppLog(Clock& clock, int capacity, LogSink sink)
    : clock_(clock), capacity_(std::max(capacity, 0)), sink_(std::move(sink)) {}

void AppLog::add(const QString& message) noexcept {
    try {
        const QDateTime t = clock_.now().toUTC();
        lines_.append(timeOfDay(t) + message);
        while (lines_.size() > capacity_) {
            lines_.removeFirst();
        }
        if (sink_) {
            // The file line is built from the same instant as the memory line, but with the full
            // date so trimLog can read it.
            sink_(scrub(fileStamp(t) + message));
        }
    } catch (...) {
        // The log never fails its caller; at worst a line is missing.
    }
}

QString AppLog::text() const {
    return scrub(lines_.join(QLatin1Char('\n')));
}

QString AppLog::scrub(const QString& text) {
    static const QString address = QStringLiteral("[адрес]");
    static const QString key = QStringLiteral("[ключ]");
    QString result = text;
    result.replace(pattern(0), address);
    result.replace(pattern(1), address);
    result.replace(pattern(2), key);
    return result;
}

LogSink fileLogSink(Clock& clock, const QString& folder) {
    // An empty folder or a failed mkpath returns an empty sink, which AppLog::add treats as having
    // no sink.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        return {};
    }
    const QString current = QDir(folder).filePath(QString::fromLatin1(kLogFileName));
    const QString previous = current + QStringLiteral(".1");
    trimLog(current, previous, clock.now());
    return [current, previous](const QString& line) {
        try {
            appendLine(current, previous, line);
        } catch (...) {
        }
    };
}

void trimLog(const QString& current, const QString& previous, const QDateTime& now) {
    const QDateTime cutoff = now.addDays(-kKeepDays);
    const QFileInfo previousInfo(previous);
    // If the old copy is stale but cannot be removed, the current file is not rotated onto it.
    if (previousInfo.exists() && previousInfo.lastModified() < cutoff && !QFile::remove(previous)) {
        return;
    }
    QFile file(current);
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QByteArray head = file.read(kStampBytes);
    file.close();
    // A head that does not parse, for example from an empty file, counts as old, so the file is
    // rotated.
    const QDateTime first = QDateTime::fromString(QString::fromLatin1(head), Qt::ISODate);
    if (first.isValid() && first > cutoff) {
        return;
    }
    (void)rotate(current, previous);
}

}  // namespace nolvara
