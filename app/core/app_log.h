#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

#include "base/clock.h"
#include "base/paths.h"

namespace nolvara {

// Receives each log line in file form (full UTC timestamp, scrubbed). Empty: no file.
using LogSink = std::function<void(const QString& line)>;

// The application's connection log: the last `capacity` lines in memory, each prefixed with its
// UTC time of day, and every line with its full timestamp, scrubbed, passed to the sink.
// It never fails: a line that cannot be written to the file is lost, nothing more.
class AppLog final {
public:
    static constexpr int kDefaultCapacity = 200;

    explicit AppLog(Clock& clock, int capacity = kDefaultCapacity, LogSink sink = {});

    // Appends one line. Never throws.
    void add(const QString& message) noexcept;

    // Kept lines, oldest first, unscrubbed.
    [[nodiscard]] const QStringList& lines() const { return lines_; }
    // The kept lines joined by "\n" (no trailing break), scrubbed: safe to hand to support.
    [[nodiscard]] QString text() const;
    [[nodiscard]] int capacity() const { return capacity_; }

    // Replaces IPv4 and IPv6 addresses by "[адрес]" and runs of 40 or more Base64/Base64url
    // symbols (keys, tokens) by "[ключ]", in that order.
    [[nodiscard]] static QString scrub(const QString& text);

private:
    Clock& clock_;
    int capacity_;
    LogSink sink_;
    QStringList lines_;
};

// Rotation limit of the current log file: a larger file is renamed to ".1" before the next line.
inline constexpr qint64 kLogRotateBytes = 1024 * 1024;
inline constexpr const char* kLogFileName = "nolvara.log";

// Prepares the log files in `folder` (created when missing), rotates week-old files, and returns
// the sink that appends to "nolvara.log" there. Empty when the folder is unknown or cannot be
// created: the log then lives in memory only.
[[nodiscard]] LogSink fileLogSink(Clock& clock, const QString& folder = appDataDir());

// The start-time rotation: deletes a `previous` file last modified more than 7 days before `now`,
// and moves `current` to `previous` unless its first line carries a timestamp within those 7 days.
// File-system failures end it quietly.
void trimLog(const QString& current, const QString& previous, const QDateTime& now);

}  // namespace nolvara
