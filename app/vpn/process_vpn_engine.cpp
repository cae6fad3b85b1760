/*
 * Runs the tunnel as a child process and reports its status. start bumps a generation counter,
 * kills any previous run and stray tunnel processes, launches a new process through _launch and
 * writes the configuration to its standard input. It then waits, probes the tunnel and optionally
 * checks the exit address before reporting connected; stop or a newer start cancels it by changing
 * the generation. Each process lives in a Run, whose signal handlers feed output lines to lines_
 * and mark the end through _onExit, and the last error lines supply the exit messages.
 */
#include "vpn/process_vpn_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <algorithm>

#include "base/lang.h"
#include "base/paths.h"
#include "base/process.h"
#include "vpn/vpn_engine_wait.h"

namespace nolvara {

namespace {

// Also passed to taskkill, which matches processes by this image name.
const char* const kTunnelImage = "nolvara-tunnel.exe";

QString cancelledMessage() {
    return tx("Подключение отменено", "Connection cancelled");
}

}  // namespace

// One started tunnel process. Its signal handlers keep it alive until the process has ended.
struct ProcessVpnEngine::Run {
    // Becomes null once the QProcess is deleted, so every handler checks it before use.
    QPointer<QProcess> process;
    // Set once the process has started or failed to start; _launch waits on it.
    std::shared_ptr<detail::Flag> launched = std::make_shared<detail::Flag>();
    // Set once the process has ended or failed to start; _kill waits on it.
    std::shared_ptr<detail::Flag> ended = std::make_shared<detail::Flag>();
    bool failedToStart = false;
    QString startError;
    // True once the process has finished or failed to start; start checks it after each wait.
    bool exited = false;
    // Bytes of the current unfinished line and whether a CR just ended a line, per stream
    // (0 standard output, 1 standard error).
    QByteArray partial[2];
    bool afterCr[2] = {false, false};
};

ProcessVpnEngine::ProcessVpnEngine(Clock& clock, QString executable, QString dataDirectory,
                                   ProcessVpnEngineOptions options)
    : clock_(clock),
      executable_(std::move(executable)),
      dataDirectory_(std::move(dataDirectory)),
      options_(std::move(options)) {
    if (!options_.exitAddress) {
        Clock* clock = &clock_;
        const Duration step = options_.probeStepLimit;
        // Default lookup when none is injected: exitAddress on defaultTraceUrl with the same step
        // limit as the probe.
        options_.exitAddress = [clock, step] {
            return exitAddress(*clock, defaultTraceUrl(), step);
        };
    }
}

ProcessVpnEngine::~ProcessVpnEngine() {
    // The child must not outlive its engine. This runs when the application shuts down, when
    // no event loop is left to wait on, so the bounded wait is done in place.
    for (const auto& weak : live_) {
        // Skips runs that are already freed, that have no process left or whose process has
        // already ended.
        const auto run = weak.lock();
        if (!run || !run->process || run->exited) {
            continue;
        }
        QProcess* process = run->process;
        // Disconnected first, so the finished signal raised during the wait cannot call back into
        // an engine that is being destroyed.
        QObject::disconnect(process, nullptr, this, nullptr);
        process->kill();
        process->waitForFinished(static_cast<int>(options_.killLimit.count()));
        process->deleteLater();
    }
}

std::unique_ptr<ProcessVpnEngine> ProcessVpnEngine::windows(Clock& clock) {
    return std::make_unique<ProcessVpnEngine>(clock, defaultExecutable(),
                                              QDir::toNativeSeparators(appDataDir()));
}

QString ProcessVpnEngine::defaultExecutable() {
#ifdef Q_OS_WIN
    const QString name = QString::fromLatin1(kTunnelImage);
#else
    const QString name = QStringLiteral("nolvara-tunnel");
#endif
    return QDir::toNativeSeparators(QDir(QCoreApplication::applicationDirPath()).filePath(name));
}

QCoro::Task<void> ProcessVpnEngine::start(QString config, QSet<QString> expectedExits,
                                          Progress onProgress) {
    // Each start and each stop increments the generation. Example: start takes 1, stop makes it 2,
    // so this start fails with the cancelled message at its next check.
    const quint64 generation = ++generation_;
    _set(VpnStatus::connecting);
    std::shared_ptr<Run> run;
    std::exception_ptr failure;
    try {
        if (!QFileInfo::exists(executable_)) {
            throw VpnException(tx("Не найден компонент туннеля", "Tunnel component not found"));
        }
        // Taken out of current_ before the kill, so that run's _onExit neither sets an exit reason
        // nor reports disconnected.
        std::shared_ptr<Run> previous = std::exchange(current_, nullptr);
        if (previous) {
            co_await _kill(previous);
        }
        // Tunnel processes left over from an earlier run or a crash hold the adapter.
        const QStringList taskkillArguments{QStringLiteral("/F"), QStringLiteral("/IM"),
                                            QString::fromLatin1(kTunnelImage)};
        (void)co_await runProcess(QStringLiteral("taskkill"), taskkillArguments);
        if (!QDir().mkpath(dataDirectory_)) {
            throw VpnException(
                tx("Не удалось создать папку туннеля: ", "Could not create the tunnel folder: ") +
                dataDirectory_);
        }
        // Earlier versions kept the configuration, with its keys, on disk.
        QFile::remove(QDir(dataDirectory_).filePath(QStringLiteral("tunnel.json")));
        if (generation_ != generation) {
            throw VpnException(cancelledMessage());
        }
        // Cleared before launch, so exit messages draw only on the new process's output.
        lines_.clear();
        run = co_await _launch();
        if (run->failedToStart) {
            throw VpnException(run->startError);
        }
        if (generation_ != generation) {
            throw VpnException(cancelledMessage());
        }
        // Made current only after the generation check, so a cancelled start never replaces the
        // run of a newer one.
        current_ = run;
        if (run->process && !run->exited) {
            // The configuration goes over standard input, as "-c stdin" asks; closing the channel
            // marks its end.
            run->process->write(config.toUtf8());
            run->process->closeWriteChannel();
        }
        exitReason_.reset();

        co_await clock_.sleep(options_.settleDelay);
        // The process may have died during the settle delay; its last error lines say why.
        if (run->exited) {
            throw VpnException(_exitError());
        }
        if (onProgress) {
            onProgress();
        }
        const bool reachable =
            co_await probeTunnel(clock_, options_.probeUrl, options_.probeStepLimit);
        if (!reachable) {
            throw VpnException(run->exited
                                   ? _exitError()
                                   : tx("Сервер не отвечает", "The server is not responding"));
        }
        // Skipped when no exits are expected; an address the lookup cannot find is not treated as
        // a bypass.
        if (!expectedExits.isEmpty() && !run->exited) {
            const auto address = co_await options_.exitAddress();
            if (address && !expectedExits.contains(*address)) {
                throw VpnException(tx("Трафик идёт мимо VPN — туннель не работает",
                                      "Traffic bypasses VPN — the tunnel is not working"));
            }
        }
        // Checked again because probing and the lookup take time.
        if (run->exited) {
            throw VpnException(_exitError());
        }
        if (generation_ != generation) {
            throw VpnException(cancelledMessage());
        }
        _set(VpnStatus::connected);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // On failure the run is forgotten only if it is still ours, then killed. disconnected is set
    // only if no newer start or stop has taken over the status.
    if (run && current_ == run) {
        current_.reset();
    }
    co_await _kill(run);
    if (generation_ == generation) {
        _set(VpnStatus::disconnected);
    }
    // Any other std::exception is rewrapped, so callers only ever see VpnException.
    try {
        std::rethrow_exception(failure);
    } catch (const VpnException&) {
        throw;
    } catch (const std::exception& error) {
        throw VpnException(describe(error));
    }
}

QCoro::Task<std::shared_ptr<ProcessVpnEngine::Run>> ProcessVpnEngine::_launch() {
    // Drops freed runs, so live_ holds only runs the destructor may still have to kill.
    std::erase_if(live_, [](const std::weak_ptr<Run>& weak) { return weak.expired(); });
    auto run = std::make_shared<Run>();
    // Has no parent; it is freed by deleteLater in the error handler, in _onExit or in the
    // destructor.
    auto* process = new QProcess;
    run->process = process;
    process->setProgram(executable_);
    process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin"),
                           QStringLiteral("-D"), QDir::toNativeSeparators(dataDirectory_)});
    process->setWorkingDirectory(dataDirectory_);
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this, run] { _onOutput(*run, false); });
    connect(process, &QProcess::readyReadStandardError, this,
            [this, run] { _onOutput(*run, true); });
    connect(process, &QProcess::started, this, [run] { run->launched->set(); });
    connect(process, &QProcess::errorOccurred, this, [run](QProcess::ProcessError error) {
        // Only a failed start ends the run here; a crash is also followed by finished, which
        // _onExit handles.
        if (error != QProcess::FailedToStart || run->exited) {
            return;
        }
        run->failedToStart = true;
        run->exited = true;
        if (run->process) {
            run->startError = run->process->errorString();
            run->process->deleteLater();
        }
        run->launched->set();
        run->ended->set();
    });
    connect(process, &QProcess::finished, this,
            [this, run](int exitCode, QProcess::ExitStatus) { _onExit(run, exitCode); });
    live_.push_back(run);
    process->start(QIODevice::ReadWrite);
    // No time limit: QProcess reports either started or FailedToStart, and both handlers set
    // launched.
    co_await detail::waitFor(run->launched, clock_, std::nullopt);
    co_return run;
}

void ProcessVpnEngine::_onOutput(Run& run, bool standardError) {
    if (!run.process) {
        return;
    }
    const int stream = standardError ? 1 : 0;
    const QByteArray bytes =
        standardError ? run.process->readAllStandardError() : run.process->readAllStandardOutput();
    QByteArray& partial = run.partial[stream];
    bool& afterCr = run.afterCr[stream];
    // CR and LF are single bytes that never occur inside a UTF-8 sequence, so lines are cut
    // on bytes and each decoded whole (malformed bytes become U+FFFD).
    for (const char byte : bytes) {
        if (byte == '\r' || byte == '\n') {
            // Example: the bytes "a\r\nb\n" give the lines "a" and "b". A lone CR or LF ends a
            // line, and "\n\n" yields an empty line.
            const bool secondHalfOfCrLf = byte == '\n' && afterCr;
            afterCr = byte == '\r';
            if (!secondHalfOfCrLf) {
                _append(QString::fromUtf8(partial));
                partial.clear();
            }
        } else {
            afterCr = false;
            partial.append(byte);
        }
    }
}

void ProcessVpnEngine::_onExit(const std::shared_ptr<Run>& run, int exitCode) {
    // Reads output still buffered and flushes unfinished lines, so the exit reason includes the
    // last words.
    _onOutput(*run, false);
    _onOutput(*run, true);
    for (QByteArray& partial : run->partial) {
        if (!partial.isEmpty()) {
            _append(QString::fromUtf8(partial));
            partial.clear();
        }
    }
    run->exited = true;
    if (current_ == run) {
        // Example: exit code 1 with the lines A, B, C, D gives "код 1: B | C | D".
        QString reason = QStringLiteral("код ") + QString::number(exitCode);
        if (!lines_.isEmpty()) {
            reason +=
                QStringLiteral(": ") +
                lines_.mid(std::max<qsizetype>(0, lines_.size() - 3)).join(QStringLiteral(" | "));
        }
        exitReason_ = reason;
        // Only an exit of the current run changes the status; a run already replaced or stopped is
        // cleaned up silently.
        current_.reset();
        _set(VpnStatus::disconnected);
    }
    if (run->process) {
        run->process->deleteLater();
    }
    run->ended->set();
}

void ProcessVpnEngine::_append(const QString& line) {
    lines_.append(line);
    // Keeps only the newest kOutputLines lines.
    while (lines_.size() > kOutputLines) {
        lines_.removeFirst();
    }
}

QCoro::Task<void> ProcessVpnEngine::_kill(std::shared_ptr<Run> run) {
    if (!run || run->exited) {
        co_return;
    }
    if (run->process) {
        run->process->kill();
    }
    // Past the limit the engine goes on; the process is cleaned up whenever it does end.
    (void)co_await detail::waitFor(run->ended, clock_, options_.killLimit);
}

std::optional<QString> ProcessVpnEngine::_lastError() const {
    // Walks back from the newest line to the latest FATAL or ERROR line. Example: "... ERROR [x]
    // dial failed" gives "dial failed".
    for (auto it = lines_.crbegin(); it != lines_.crend(); ++it) {
        const QString& line = *it;
        if (!line.contains(QStringLiteral("FATAL")) && !line.contains(QStringLiteral("ERROR"))) {
            continue;
        }
        // Access-denied becomes the administrator hint before any bracket stripping.
        if (line.contains(QStringLiteral("Access is denied"))) {
            return tx("Нужны права администратора: запустите Нолвара ВПН от имени администратора",
                      "Administrator rights are required: run Nolvara VPN as administrator");
        }
        const qsizetype bracket = line.indexOf(u']');
        if (bracket >= 0) {
            return line.mid(bracket + 1).trimmed();
        }
        return line;
    }
    return std::nullopt;
}

QString ProcessVpnEngine::_exitError() const {
    return _lastError().value_or(tx("Туннель не запустился", "The tunnel did not start"));
}

QCoro::Task<void> ProcessVpnEngine::stop() {
    if (status_ == VpnStatus::disconnected) {
        co_return;
    }
    // Cancels a start still in progress, which sees the changed generation at its next check.
    ++generation_;
    _set(VpnStatus::disconnecting);
    // Cleared before the kill, so _onExit sets no exit reason for a stop that was asked for.
    std::shared_ptr<Run> run = std::exchange(current_, nullptr);
    co_await _kill(run);
    _set(VpnStatus::disconnected);
}

QCoro::Task<void> ProcessVpnEngine::forget() {
    // The same file that start removes before each launch.
    QFile::remove(QDir(dataDirectory_).filePath(QStringLiteral("tunnel.json")));
    co_return;
}

QCoro::Task<bool> ProcessVpnEngine::check() {
    // Only a connected engine with a live run is probed; otherwise false comes back without any
    // network call.
    if (status_ != VpnStatus::connected || !current_) {
        co_return false;
    }
    co_return co_await probeTunnel(clock_, options_.probeUrl, options_.probeStepLimit);
}

void ProcessVpnEngine::_set(VpnStatus status) {
    // Repeated statuses are not broadcast, so listeners only see changes.
    if (status == status_) {
        return;
    }
    status_ = status;
    Q_EMIT statusChanged(status);
}

}  // namespace nolvara
