// The speed measurements against the local simulator, as a ratio to what curl measures for the
// same 50 MiB transfer over the same loopback connection. The simulator is found next to this
// program's build (../tools/devserver/nolvara-devserver) or through NOLVARA_DEVSERVER.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "api/http_api.h"
#include "base/build_settings.h"
#include "base/crypto.h"

namespace {

using namespace nolvara;

// The statics build one QCoreApplication on the first call and keep argc and argv alive for its
// whole lifetime, which Qt requires.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "speed_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// One simulator for the whole program (a bench, so plain blocking waits are fine here).
struct Simulator {
    // The simulator's data goes in this temporary directory, which is removed when the Simulator
    // is destroyed.
    QTemporaryDir data;
    QProcess process;
    QUrl direct;
    QString token;
    // failure stays empty on success. Otherwise each benchmark skips with this text instead of
    // running.
    QString failure;

    // The constructor starts the process, waits for its "ready" line, reads the direct URL from
    // the output and activates a device. The token from that activation is used by both our client
    // and curl.
    Simulator() {
        application();
        QString program = qEnvironmentVariable("NOLVARA_DEVSERVER");
        if (program.isEmpty()) {
            program = QDir(QCoreApplication::applicationDirPath())
                          .filePath(QStringLiteral("../tools/devserver/nolvara-devserver"));
        }
        process.setProgram(program);
        // Port 0 for all three listeners lets the system choose free ports, so the real address
        // comes only from the simulator's output.
        process.setArguments({QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--cdn-port"), QStringLiteral("0"),
                              QStringLiteral("--admin-port"), QStringLiteral("0"),
                              QStringLiteral("--data"), data.path()});
        process.start();
        if (!process.waitForStarted()) {
            failure = QStringLiteral("cannot start ") + program;
            return;
        }
        QByteArray output;
        // Output is collected across reads, so a ready line split between two reads still matches.
        // Each read waits at most 20 s.
        while (!output.contains("ready\n")) {
            if (!process.waitForReadyRead(20000)) {
                failure = QStringLiteral("the simulator did not get ready");
                return;
            }
            output += process.readAllStandardOutput();
        }
        const auto match = QRegularExpression(QStringLiteral("direct (https://\\S+)"))
                               .match(QString::fromUtf8(output));
        direct = QUrl(match.captured(1));
        auto api = client();
        token = QCoro::waitFor(api->activate(QStringLiteral("ABCD-EFGH-JKLM-NPQR"),
                                             QStringLiteral("bench"), std::nullopt,
                                             QStringLiteral("windows"), std::nullopt))
                    .deviceToken;
    }
    // The process is killed and awaited so that the simulator does not outlive the benchmark
    // program.
    ~Simulator() {
        process.kill();
        process.waitForFinished();
    }

    [[nodiscard]] std::unique_ptr<HttpApi> client() const {
        return std::make_unique<HttpApi>(direct, std::nullopt);
    }

    // curl's figure in Mbit/s for the same transfer ("speed_download" or "speed_upload").
    [[nodiscard]] double curl(const QStringList& extra, const char* figure) const {
        QProcess curl;
        const QString certificate = QDir(QString::fromUtf8(settings::kDevserverKeysDir))
                                        .filePath(QStringLiteral("tls-cert.pem"));
        // The options -s, -o /dev/null and -w "%{figure}" leave only the chosen number on stdout.
        // --cacert makes curl trust the simulator's certificate. `extra` goes last and carries the
        // URL and any upload options.
        curl.start(
            QStringLiteral("curl"),
            QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                        QStringLiteral("-w"),
                        QStringLiteral("%{") + QString::fromLatin1(figure) + QStringLiteral("}"),
                        QStringLiteral("--cacert"), certificate, QStringLiteral("-H"),
                        QStringLiteral("authorization: Bearer ") + token} +
                extra);
        // The wait is capped at 120 s, and its result is not checked.
        curl.waitForFinished(120000);
        return curl.readAllStandardOutput().toDouble() * 8.0 / 1e6;
    }
};

// The single simulator starts lazily on the first benchmark that needs it and is shared by both.
// It is destroyed at program exit.
Simulator& simulator() {
    static Simulator instance;
    return instance;
}

// Dividing the sums by `runs` gives mean speeds, and the ratio of the sums equals the ratio of the
// means. For example, ours totalling 840 against curl's 900 gives 0.933. A zero curl total gives a
// ratio of 0 rather than a division by zero.
void report(benchmark::State& state, double ours, double curl, int runs) {
    state.counters["ours_mbps"] = ours / runs;
    state.counters["curl_mbps"] = curl / runs;
    state.counters["ratio"] = curl > 0 ? ours / curl : 0;
}

void BM_SpeedDownVersusCurl(benchmark::State& state) {
    Simulator& sim = simulator();
    if (!sim.failure.isEmpty()) {
        state.SkipWithError(sim.failure.toStdString().c_str());
        return;
    }
    auto api = sim.client();
    // 52428800 bytes is 50 MiB, the size our speedDown transfer is compared against.
    const QString url =
        sim.direct.resolved(QUrl(QStringLiteral("/v1/speed?bytes=52428800"))).toString();
    double ours = 0;
    double curl = 0;
    int runs = 0;
    for (auto _ : state) {
        ours += QCoro::waitFor(api->speedDown(sim.token, {}));
        curl += sim.curl({url}, "speed_download");
        ++runs;
    }
    report(state, ours, curl, runs);
}
// Each of the three iterations moves 50 MiB twice, once through our client and once through curl.
BENCHMARK(BM_SpeedDownVersusCurl)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SpeedUpVersusCurl(benchmark::State& state) {
    Simulator& sim = simulator();
    if (!sim.failure.isEmpty()) {
        state.SkipWithError(sim.failure.toStdString().c_str());
        return;
    }
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("body"));
    {
        // The file holds only whole blocks of kSpeedBuffer, all the same random block. The
        // enclosing scope closes it, which flushes it before curl reads it, and writing it outside
        // the loop keeps its creation out of the timing.
        QFile file(body);
        (void)file.open(QIODevice::WriteOnly);
        const QByteArray block = crypto::randomBytes(HttpApi::kSpeedBuffer);
        for (qint64 i = 0; i < HttpApi::kSpeedBytes / HttpApi::kSpeedBuffer; ++i) {
            file.write(block);
        }
    }
    auto api = sim.client();
    const QString url = sim.direct.resolved(QUrl(QStringLiteral("/v1/speed"))).toString();
    double ours = 0;
    double curl = 0;
    int runs = 0;
    for (auto _ : state) {
        ours += QCoro::waitFor(api->speedUp(sim.token, {}));
        // The leading @ makes curl read the body from the file, sent chunked as
        // application/octet-stream.
        curl += sim.curl(
            {QStringLiteral("-H"), QStringLiteral("content-type: application/octet-stream"),
             QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
             QStringLiteral("--data-binary"), QStringLiteral("@") + body, url},
            "speed_upload");
        ++runs;
    }
    report(state, ours, curl, runs);
}
BENCHMARK(BM_SpeedUpVersusCurl)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
