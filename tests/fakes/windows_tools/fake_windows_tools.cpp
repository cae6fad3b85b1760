/*
 * Sets up the test side of the fake Windows tools and reads back what they recorded. The
 * constructor creates a temporary folder, puts the fake binaries first on PATH and points
 * NOLVARA_FAKE_TOOLS_DIR at the folder, and the destructor restores both variables. answer and
 * queue write answer folders under answers/<tool>/, and release creates release/<tool> so that
 * held calls may finish. calls parses the percent-encoded, tab-separated calls.log back into
 * ToolCall values. Answer folders are staged beside their final place and renamed into it.
 */
#include "fake_windows_tools.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <stdexcept>
#include <utility>

namespace nolvara::fakes {

namespace {

// The fake program finds the shared folder through this variable.
const char kToolsDirVariable[] = "NOLVARA_FAKE_TOOLS_DIR";

// Throws when the file cannot be opened or is written only in part, so the test stops rather than
// running against a truncated answer.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

// Every answer folder gets stdout, stderr, exit and delay_ms, even when they are empty or zero;
// hold is written only when it is set.
void writeAnswer(const QString& folder, const ToolAnswer& answer) {
    // Written beside the final place and renamed, so a running fake never sees half an answer.
    const QString staging = folder + QStringLiteral(".new");
    // A staging folder left behind by an earlier failed write is cleared first.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) {
        throw std::runtime_error("cannot create " + staging.toStdString());
    }
    writeBytes(staging + QStringLiteral("/stdout"), answer.standardOutput);
    writeBytes(staging + QStringLiteral("/stderr"), answer.standardError);
    writeBytes(staging + QStringLiteral("/exit"), QByteArray::number(answer.exitCode));
    writeBytes(staging + QStringLiteral("/delay_ms"), QByteArray::number(answer.delayMs));
    if (answer.hold) {
        writeBytes(staging + QStringLiteral("/hold"), {});
    }
    // The previous answer is removed so that the staged folder can take its name.
    QDir(folder).removeRecursively();
    if (!QDir().rename(staging, folder)) {
        throw std::runtime_error("cannot place " + folder.toStdString());
    }
}

// Fields in calls.log are %XX-encoded; this reverses that and reads the bytes as UTF-8.
QString decode(const QByteArray& field) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

}  // namespace

ToolAnswer ToolAnswer::output(QByteArray standardOutput, int exitCode) {
    ToolAnswer answer;
    answer.standardOutput = std::move(standardOutput);
    answer.exitCode = exitCode;
    return answer;
}

ToolAnswer ToolAnswer::exit(int exitCode) {
    return output({}, exitCode);
}

// Both modifiers return a copy, so they chain: exit(1).withStderr("x").held().
ToolAnswer ToolAnswer::withStderr(QByteArray standardError) const {
    ToolAnswer answer = *this;
    answer.standardError = std::move(standardError);
    return answer;
}

ToolAnswer ToolAnswer::held() const {
    ToolAnswer answer = *this;
    answer.hold = true;
    return answer;
}

// Tool "reg" with arguments {"query", "HKLM"} gives "reg query HKLM".
QString ToolCall::commandLine() const {
    return (QStringList{tool} + arguments).join(QLatin1Char(' '));
}

FakeWindowsTools::FakeWindowsTools() {
    if (!dir_.isValid()) {
        throw std::runtime_error("cannot create a temporary folder for the fake tools");
    }
    // Saved before any change; hadToolsDir_ tells a variable that was unset from one that was set
    // to empty, so the destructor can unset it again.
    savedPath_ = qgetenv("PATH");
    hadToolsDir_ = qEnvironmentVariableIsSet(kToolsDirVariable);
    savedToolsDir_ = qgetenv(kToolsDirVariable);
    // The ':' separator is the POSIX PATH form, and the fake folder goes first so its programs are
    // found before any real ones.
    qputenv("PATH", QFile::encodeName(binDir()) + ':' + savedPath_);
    qputenv(kToolsDirVariable, QFile::encodeName(dir_.path()));
}

FakeWindowsTools::~FakeWindowsTools() {
    qputenv("PATH", savedPath_);
    if (hadToolsDir_) {
        qputenv(kToolsDirVariable, savedToolsDir_);
    } else {
        qunsetenv(kToolsDirVariable);
    }
}

void FakeWindowsTools::answer(const QString& tool, const ToolAnswer& answer) {
    // A second call for the same tool replaces the earlier default.
    writeAnswer(dir_.filePath(QStringLiteral("answers/%1/default").arg(tool)), answer);
}

void FakeWindowsTools::queue(const QString& tool, const ToolAnswer& answer) {
    // Queue numbers are per tool and start at 1; count what this tool already has.
    const QString base = dir_.filePath(QStringLiteral("answers/%1/queue").arg(tool));
    // With queue/1 and queue/2 already present, next becomes 3.
    int next = 1;
    while (QDir(base + QStringLiteral("/%1").arg(next)).exists()) {
        ++next;
    }
    writeAnswer(base + QStringLiteral("/%1").arg(next), answer);
}

void FakeWindowsTools::release(const QString& tool) {
    // The release folder may not exist yet, and the file cannot be created without it.
    QDir().mkpath(dir_.filePath(QStringLiteral("release")));
    writeBytes(dir_.filePath(QStringLiteral("release/") + tool), {});
}

QList<ToolCall> FakeWindowsTools::calls() const {
    QFile file(dir_.filePath(QStringLiteral("calls.log")));
    QList<ToolCall> result;
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    // "a\nb\n" splits into "a", "b" and "", so dropping the last piece keeps only complete
    // records.
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeLast();  // empty, or a record still being written
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        // A record needs at least tool, working folder and standard input; shorter lines are
        // skipped.
        if (fields.size() < 3) {
            continue;
        }
        ToolCall call;
        call.tool = decode(fields[0]);
        call.workingDirectory = decode(fields[1]);
        // Standard input stays raw bytes and is not read as UTF-8.
        call.standardInput = QByteArray::fromPercentEncoding(fields[2]);
        for (qsizetype i = 3; i < fields.size(); ++i) {
            call.arguments.append(decode(fields[i]));
        }
        result.append(call);
    }
    return result;
}

QList<ToolCall> FakeWindowsTools::calls(const QString& tool) const {
    QList<ToolCall> result;
    // The whole log is parsed again on each call and filtered by an exact tool name.
    for (const ToolCall& call : calls()) {
        if (call.tool == tool) {
            result.append(call);
        }
    }
    return result;
}

QString FakeWindowsTools::dir() const {
    return dir_.path();
}

QString FakeWindowsTools::binDir() {
    return QStringLiteral(NOLVARA_FAKE_TOOLS_BIN);
}

QByteArray FakeWindowsTools::fixture(const QString& name) {
    // The fixture folder comes from a compile-time macro joined with "/" as a string literal.
    QFile file(QStringLiteral(NOLVARA_WINDOWS_FIXTURES_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("missing fixture " + name.toStdString());
    }
    return file.readAll();
}

}  // namespace nolvara::fakes
