/*
 * Runs an external program as a coroutine. runProcess sets up a QProcess, starts it, writes the
 * optional standard input, closes the input, then suspends on ProcessDone until the process either
 * finishes or fails to start. It then gathers the exit status and both output streams. The
 * QProcess is released through deleteLater because resumption happens inside its own signals.
 */
#include "base/process.h"

#include <QProcess>
#include <coroutine>
#include <memory>

namespace nolvara {

namespace {

// Resumes the awaiting coroutine when the process has finished or failed to start.
struct ProcessDone {
    QProcess* process;
    bool* failedToStart;
    QMetaObject::Connection finished;
    QMetaObject::Connection failed;

    bool await_ready() const noexcept {
        // No suspension is needed when start already failed or the process has already stopped.
        return *failedToStart || process->state() == QProcess::NotRunning;
    }
    void await_suspend(std::coroutine_handle<> handle) {
        // The handle is shared between both signal handlers and exchanged out on first use, so
        // only the first signal resumes the coroutine; both connections are dropped before that.
        auto resumeOnce = std::make_shared<std::coroutine_handle<>>(handle);
        auto resume = [this, resumeOnce] {
            QObject::disconnect(finished);
            QObject::disconnect(failed);
            if (auto h = std::exchange(*resumeOnce, {})) {
                h.resume();
            }
        };
        finished = QObject::connect(process, &QProcess::finished, process, resume);
        failed = QObject::connect(process, &QProcess::errorOccurred, process,
                                  [this, resume](QProcess::ProcessError error) {
                                      // Only FailedToStart resumes here; other errors are followed
                                      // by finished.
                                      if (error == QProcess::FailedToStart) {
                                          *failedToStart = true;
                                          resume();
                                      }
                                  });
    }
    void await_resume() const noexcept {}
};

// The awaiting coroutine is resumed from inside the process's own signals, so the object must
// outlive that emission.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

}  // namespace

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      ProcessOptions options) {
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(program);
#ifdef Q_OS_WIN
    if (options.verbatimWindowsArguments) {
        process->setNativeArguments(arguments.join(QLatin1Char(' ')));
    } else {
        process->setArguments(arguments);
    }
#else
    process->setArguments(arguments);
#endif
    if (!options.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(options.workingDirectory);
    }
    if (options.environment) {
        process->setProcessEnvironment(*options.environment);
    }
    bool failedToStart = false;
    // Records a start failure, so the stdin write and the wait are skipped and the result reports
    // started as false.
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [&failedToStart](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) {
                             failedToStart = true;
                         }
                     });
    process->start(QIODevice::ReadWrite);
    if (!failedToStart) {
        if (options.standardInput) {
            process->write(*options.standardInput);
        }
        // Closing the write channel gives the child end of input, so a program that reads stdin
        // does not wait forever.
        process->closeWriteChannel();
        // Named, not a braced temporary: g++ 12 destroys a braced co_await operand twice.
        ProcessDone done{process.get(), &failedToStart, {}, {}};
        co_await done;
    }
    ProcessResult result;
    if (failedToStart) {
        // A process that never started yields the default result, with started false and no
        // output.
        co_return result;
    }
    result.started = true;
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    result.exitCode = process->exitCode();
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    co_return result;
}

}  // namespace nolvara
