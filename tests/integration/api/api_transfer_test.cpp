// The operations outside the JSON requests: latency probe, speed measurements and the
// resumable download.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "api_test_support.h"
#include "base/crypto.h"

namespace nolvara::testing {
namespace {

using Transfers = ApiTest;

// Gives an empty array for a missing file, so comparing with the expected bytes fails instead of
// stopping the test.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// These ASSERTs only return from this helper; the calling test carries on after a failed write.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST_F(Transfers, PingTimesTenConnections) {
    auto api = makeClient(server());
    const PingResult result = run(api->ping());
    EXPECT_EQ(result.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(result.target, QStringLiteral("127.0.0.1"));
    ASSERT_EQ(result.samples.size(), 10);
    for (const auto& sample : result.samples) {
        EXPECT_TRUE(sample.has_value());
    }
    EXPECT_EQ(result.loss(), 0.0);

    // With a host name the resolved address is dialled.
    auto named = makeClient(
        server(), ClientSetup().at(withHost(server().directUrl(), QStringLiteral("localhost"))));
    // Without a fallback address the name itself is resolved, so the target shows the resolved
    // address while host keeps the name.
    named->setFallbackIp(std::nullopt);
    const PingResult byName = run(named->ping());
    EXPECT_EQ(byName.host, QStringLiteral("localhost"));
    EXPECT_EQ(byName.target, QStringLiteral("127.0.0.1"));
}

TEST_F(Transfers, RefusedConnectionsAreLostSamples) {
    // Every connection to the direct route is refused, so all 10 samples are empty. Loss is then
    // 100 and no latency can be computed.
    server().addFault("refuse,route=direct");
    const PingResult result = run(makeClient(server())->ping());
    ASSERT_EQ(result.samples.size(), 10);
    for (const auto& sample : result.samples) {
        EXPECT_FALSE(sample.has_value());
    }
    EXPECT_EQ(result.loss(), 100.0);
    EXPECT_EQ(result.latency(), std::nullopt);
    server().clearFaults();
}

TEST_F(Transfers, SpeedDownMeasuresAndReports) {
    auto api = makeClient(server());
    std::vector<double> reports;
    // The callback may never fire, so the loop below only checks the values that did arrive.
    const double speed = run(api->speedDown(token, [&](double mbps) { reports.push_back(mbps); }));
    EXPECT_GT(speed, 0.0);
    for (const double r : reports) {
        EXPECT_GT(r, 0.0);
    }
    // Exactly one request on the direct route and none on the CDN, even though makeClient
    // configures a CDN by default.
    const auto requests = server().requests("direct");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/speed?bytes=52428800");
    EXPECT_EQ(count("cdn"), 0u);
}

TEST_F(Transfers, SpeedUpSendsAChunkedBodyOfWholeBuffers) {
    // The .invalid name never resolves; the fallback address set below is what gets dialled.
    const QUrl base = withHost(server().directUrl(), QStringLiteral("api.nolvara-test.invalid"));
    auto api = makeClient(server(), ClientSetup().at(base));
    api->setFallbackIp(QStringLiteral("127.0.0.1"));
    api->setCountry(QStringLiteral("DE"));
    std::vector<double> reports;
    const double speed = run(api->speedUp(token, [&](double mbps) { reports.push_back(mbps); }));
    EXPECT_GT(speed, 0.0);
    const auto requests = server().requests("direct");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/v1/speed");
    // The body must be positive, at most kSpeedBytes, and a whole multiple of kSpeedBuffer. For
    // example, a buffer of 64 KiB allows 65536 or 131072 bytes but not 100000.
    const auto size = request["body_size"].get<std::int64_t>();
    EXPECT_GT(size, 0);
    EXPECT_LE(size, HttpApi::kSpeedBytes);
    EXPECT_EQ(size % HttpApi::kSpeedBuffer, 0);
    // Header names are lowercased into a fresh object, so the checks below hold whatever case the
    // client sent.
    DevServer::Json headers = DevServer::Json::object();
    for (const auto& [name, value] : request["headers"].items()) {
        headers[QString::fromStdString(name).toLower().toStdString()] = value;
    }
    // The Host header keeps the unresolvable name and the direct port even though the connection
    // went to the fallback address.
    EXPECT_EQ(
        headers["host"],
        QStringLiteral("api.nolvara-test.invalid:%1").arg(server().directPort()).toStdString());
    EXPECT_EQ(headers["transfer-encoding"], "chunked");
    EXPECT_EQ(headers["content-type"], "application/octet-stream");
    EXPECT_EQ(headers["authorization"], "Bearer " + token.toStdString());
    EXPECT_EQ(headers["x-orvel-country"], "DE");
    EXPECT_EQ(headers["user-agent"], "Orvel");
    EXPECT_EQ(count("cdn"), 0u);
}

TEST_F(Transfers, SpeedMeasurementsFailLikeRequests) {
    auto api = makeClient(server());
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up ? "up" : "down");
        // The lambda picks the direction once per pass, so both measurements meet the same two
        // failures.
        const auto measure = [&](HttpApi& client, const QString& with) {
            return up ? client.speedUp(with, {}) : client.speedDown(with, {});
        };
        const ApiException refused = failure(measure(*api, QStringLiteral("bogus")));
        EXPECT_EQ(refused.statusCode(), 401);
        EXPECT_EQ(refused.error(), QStringLiteral("unauthorized"));

        // An empty pin matches no certificate, so the measurement fails with "pin" before any
        // exchange.
        auto unpinned = makeClient(server(), ClientSetup().pinned(QString()));
        EXPECT_EQ(failure(measure(*unpinned, token)).error(), QStringLiteral("pin"));
    }

    ClientSetup stalling;
    stalling.limits.speedStall = 300ms;
    // The body stops after 100000 bytes. With a 300 ms stall limit the measurement ends as a
    // network failure instead of waiting.
    server().addFault("stall-body,path=/v1/speed,after=100000");
    const ApiException stalled = failure(makeClient(server(), stalling)->speedDown(token, {}));
    EXPECT_EQ(stalled.error(), QStringLiteral("network"));
    EXPECT_EQ(stalled.message(), QStringLiteral("Сервер не отвечает"));
    server().clearFaults();
}

class Downloads : public ApiTest {
protected:
    // Each test gets a fresh 300000-byte random installer published as setup.exe in the
    // simulator's data folder.
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        installer = crypto::randomBytes(300000);
        writeFile(QDir(server().dataDir()).filePath(QStringLiteral("setup.exe")), installer);
        api = makeClient(server());
    }

    void fetch(const char* location = "/downloads/setup.exe") {
        run(api->download(QString::fromUtf8(location), target,
                          [this](qint64 got, qint64 total) { progress.emplace_back(got, total); }));
    }

    // Declared before target and part, whose initialisers call folder.filePath; members are
    // initialised in declaration order.
    QTemporaryDir folder;
    QString target = folder.filePath(QStringLiteral("setup.exe"));
    QString part = target + QStringLiteral(".part");
    QByteArray installer;
    std::vector<std::pair<qint64, qint64>> progress;
    std::unique_ptr<HttpApi> api;
};

TEST_F(Downloads, FreshDownloadReplacesTheTarget) {
    // The old target is replaced whole. No .part file remains afterwards, and the last progress
    // report is (300000, 300000).
    writeFile(target, "old installer");
    fetch();
    EXPECT_EQ(readFile(target), installer);
    EXPECT_FALSE(QFile::exists(part));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(qint64(installer.size()), qint64(installer.size())));
    const auto requests = server().requests("direct");
    ASSERT_EQ(requests.size(), 1u);
    // A fresh download sends no Range header and no Authorization header.
    EXPECT_FALSE(requests[0]["headers"].contains("range"));
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST_F(Downloads, PartialFileIsResumedWhenTheServerAgrees) {
    // A 1000-byte .part file makes the client ask for bytes=1000-. The first progress report
    // already counts past the kept bytes, and the total is the full size.
    writeFile(part, installer.left(1000));
    fetch();
    EXPECT_EQ(readFile(target), installer);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 1000);
    EXPECT_EQ(progress.front().second, installer.size());
    const auto requests = server().requests("direct");
    ASSERT_EQ(requests.size(), 1u);
    // The lookup falls back from "range" to "Range", so the check holds for either spelling of the
    // header name.
    EXPECT_EQ(requests[0]["headers"].value("range", requests[0]["headers"].value("Range", "")),
              "bytes=1000-");
}

TEST_F(Downloads, ServerThatIgnoresTheRangeStartsItOver) {
    // The kept bytes are wrong ('x'), and the server answers the Range request with the whole
    // file. The result still matches only if the client discards the .part file and writes from
    // the start.
    writeFile(part, QByteArray(1000, 'x'));
    server().addFault("ignore-range");
    fetch();
    EXPECT_EQ(readFile(target), installer);
    ASSERT_FALSE(progress.empty());
    // Counted from zero: an append to the old 1000 bytes would count past the file's size.
    EXPECT_LE(progress.front().first, installer.size());
    EXPECT_EQ(progress.front().second, installer.size());
}

TEST_F(Downloads, UnsatisfiableRangeDropsThePartialFile) {
    // A .part file of 300010 bytes is longer than the 300000-byte file. The range therefore cannot
    // be met, and the client drops the file and asks again, which makes two requests.
    writeFile(part, installer + QByteArray(10, 'x'));
    fetch();
    EXPECT_EQ(readFile(target), installer);
    EXPECT_EQ(server().requests("direct").size(), 2u);
}

TEST_F(Downloads, RefusedDownloadKeepsThePartialFile) {
    writeFile(part, installer.left(1000));
    // The same refusal is checked under both languages; the 404 status appears inside each
    // message.
    for (const Lang lang : {Lang::ru, Lang::en}) {
        LangScope scope(lang);
        const ApiException e =
            failure(api->download(QStringLiteral("/downloads/missing.exe"), target, {}));
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_EQ(e.error(), QStringLiteral("download"));
        EXPECT_EQ(e.message(), lang == Lang::ru
                                   ? QStringLiteral("Не удалось скачать обновление (404)")
                                   : QStringLiteral("Could not download the update (404)"));
    }
    // The 1000 kept bytes survive the refusal untouched, and no target is created.
    EXPECT_EQ(readFile(part), installer.left(1000));
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(Downloads, BrokenTransferLeavesAPartialFileToResume) {
    // count=1 breaks only the first transfer, so the fetch at the end of each pass runs
    // unhindered.
    for (const char* fault : {"drop-body,after=100000", "stall-body,after=100000"}) {
        SCOPED_TRACE(fault);
        // Files and faults are cleared at the start of each pass so that one fault's leftovers
        // cannot satisfy the next.
        QFile::remove(part);
        QFile::remove(target);
        server().clearFaults();
        server().addFault(QString::fromUtf8(fault) + QStringLiteral(",count=1"));
        ClientSetup quick;
        quick.limits.downloadStall = 300ms;
        // Replaces the fixture's client, so fetch below uses the one with the 300 ms download
        // stall limit.
        api = makeClient(server(), quick);
        const ApiException e =
            failure(api->download(QStringLiteral("/downloads/setup.exe"), target, {}));
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.error(), QStringLiteral("network"));
        const QByteArray kept = readFile(part);
        EXPECT_GT(kept.size(), 0);
        // The kept part must be an exact prefix of the installer. The later fetch then resumes
        // from it to the full file.
        EXPECT_EQ(kept, installer.left(kept.size()));
        EXPECT_FALSE(QFile::exists(target));
        fetch();
        EXPECT_EQ(readFile(target), installer);
    }
    server().clearFaults();
}

TEST_F(Downloads, CdnRouteFetchesFromTheFront) {
    // With the CDN route preferred, the single request goes to the front and none to the direct
    // route.
    api->setPreferredPath(ApiPath::cdn);
    fetch();
    EXPECT_EQ(readFile(target), installer);
    EXPECT_EQ(count("direct"), 0u);
    EXPECT_EQ(count("cdn"), 1u);
}

}  // namespace
}  // namespace nolvara::testing
