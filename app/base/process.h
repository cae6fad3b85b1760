#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace nolvara {

struct ProcessResult {
    bool started = false;  // false when the program could not be started at all
    int exitCode = -1;     // meaningful when started and not crashed
    bool crashed = false;  // ended by a signal or killed
    QByteArray standardOutput;
    QByteArray standardError;

    [[nodiscard]] bool succeeded() const { return started && !crashed && exitCode == 0; }
};

struct ProcessOptions {
    // Written to the program's standard input, which is then closed. Absent: stdin is closed.
    std::optional<QByteArray> standardInput;
    QString workingDirectory;
    std::optional<QProcessEnvironment> environment;
    // On Windows the arguments reach the program joined by single spaces, without the C runtime's
    // quoting: for "cmd", which parses its own command line. Elsewhere they are passed as a list.
    bool verbatimWindowsArguments = false;
};

// Runs `program` (a path, or a name looked up on PATH) directly with `arguments`, never through a
// shell, and completes when it has ended. Never throws; there is no time-out of its own: wrap the
// call in withTimeout where one is needed (the process then runs on to its end).
[[nodiscard]] QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                                    ProcessOptions options = {});

}  // namespace nolvara
