// Checking a 100 MiB installer against its published digest and signature, compared with the
// system's sha256sum on the same file. The counter "vs_sha256sum" is sha256sum's time divided
// by ours: 1.0 means as fast, above 1.0 faster.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "api/records.h"
#include "base/async.h"
#include "base/crypto.h"
#include "system/updates.h"

namespace {

using namespace nolvara;

// The 1 MiB writes below divide this size evenly, so the file is exactly 100 MiB: 100 blocks.
constexpr qint64 kInstallerSize = 100LL * 1024 * 1024;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "verify_update_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// dir owns the installer file, so the file is deleted when the Installer is destroyed at program
// exit.
struct Installer {
    QTemporaryDir dir;
    QString path;
    UpdateInfo info;
    QString publicKey;
};

// Written once per run: pseudo-random content, signed as the publisher would.
const Installer& installer() {
    // A static initialiser runs this lambda once, on the first call, and every later call returns
    // the same installer.
    static const std::unique_ptr<Installer> made = [] {
        auto result = std::make_unique<Installer>();
        result->path = result->dir.filePath(QStringLiteral("nolvara-0.6.9-21.exe"));
        QFile file(result->path);
        if (!file.open(QIODevice::WriteOnly)) {
            qFatal("cannot write the installer");
        }
        // The digest is computed while the file is written, so the file never has to be read back
        // to produce the published value.
        crypto::Sha256 digest;
        const QByteArray block = crypto::randomBytes(1 << 20);
        for (qint64 written = 0; written < kInstallerSize; written += block.size()) {
            file.write(block);
            digest.update(block);
        }
        file.close();
        const crypto::KeyPair keys = crypto::ed25519Generate();
        result->info.platform = QStringLiteral("windows");
        result->info.version = QStringLiteral("0.6.9");
        result->info.build = 21;
        result->info.size = kInstallerSize;
        result->info.sha256 = QString::fromLatin1(digest.final().toHex());
        // The signature is made after the other fields are set, so it covers their final values.
        result->info.signature = QString::fromLatin1(
            crypto::ed25519Sign(keys.privateKey, result->info.signedMessage().toUtf8()).toBase64());
        result->publicKey = QString::fromLatin1(keys.publicKey.toBase64());
        return result;
    }();
    return *made;
}

// The shared optional stays alive for the detached coroutine even after the caller has finished
// with it.
QCoro::Task<void> verifyInto(const Installer& i, std::shared_ptr<std::optional<bool>> out) {
    out->emplace(co_await verifyUpdate(i.path, i.info, i.publicKey));
}

// This needs an existing QCoreApplication. Each processEvents call blocks for up to 5 ms waiting
// for events, so the loop does not spin while the verification runs.
bool verifyOnce(const Installer& i) {
    auto result = std::make_shared<std::optional<bool>>();
    startDetached(verifyInto(i, result));
    while (!result->has_value()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return **result;
}

// Seconds that sha256sum needs for the file, or a negative value when it cannot be run.
double sha256sumSeconds(const QString& path) {
    QProcess process;
    // The timer also covers starting the process. waitForFinished(-1) waits with no limit.
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("sha256sum"), {path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// Calling application() first guarantees the event loop that verifyOnce pumps exists.
void BM_VerifyUpdate100MiB(benchmark::State& state) {
    application();
    const Installer& i = installer();
    // Once untimed, so that both sides read the file from the page cache.
    if (!verifyOnce(i)) {
        state.SkipWithError("the signed installer did not verify");
        return;
    }
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!verifyOnce(i)) {
            state.SkipWithError("the signed installer did not verify");
            return;
        }
        ours += double(timer.nsecsElapsed()) / 1e9;
        // sha256sum is kept out of the benchmark's own timing. Its seconds are summed separately,
        // as are ours from the QElapsedTimer.
        state.PauseTiming();
        const double seconds = sha256sumSeconds(i.path);
        if (seconds < 0) {
            state.SkipWithError("sha256sum could not be run");
            return;
        }
        theirs += seconds;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kInstallerSize);
    // With sha256sum at 2.0 s in total against our 1.6 s, the counter is 1.25, meaning ours is
    // faster.
    state.counters["vs_sha256sum"] = theirs / ours;
    // For five runs (500 MiB) that took sha256sum 2.5 s in total, the counter is 200 MiB/s.
    state.counters["sha256sum_MiBps"] =
        double(state.iterations()) * kInstallerSize / (1024.0 * 1024.0) / theirs;
}
// UseRealTime reports wall-clock time, since the main thread spends most of each run waiting in
// processEvents.
BENCHMARK(BM_VerifyUpdate100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
