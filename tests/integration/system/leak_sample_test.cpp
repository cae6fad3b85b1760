// The leak test's observations wired to real processes and sockets: a fake "powershell" on PATH,
// trace pages served on 127.0.0.1, the system resolver for "localhost". Nothing leaves loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/build_settings.h"
#include "base/clock.h"
#include "fakes/windows_tools/fake_windows_tools.h"
#include "system/leak_test.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using namespace std::chrono_literals;
using nolvara::fakes::FakeWindowsTools;
using nolvara::fakes::ToolAnswer;
using nolvara::test_support::finish;
using nolvara::test_support::pumpUntil;
using nolvara::test_support::start;

namespace {

QString s(const char* text) {
    return QString::fromUtf8(text);
}

QStringList list(std::initializer_list<const char*> items) {
    QStringList result;
    for (const char* item : items) {
        result.append(s(item));
    }
    return result;
}

// Both local servers load their certificate and key from the build-time keys directory joined with
// the file name.
std::string keyFile(const char* name) {
    return std::string(settings::kDevserverKeysDir) + "/" + name;
}

// Two trace pages on one local HTTPS server with the simulator's demo certificate: "/v4/..."
// stands for the page reached over IPv4, "/v6/..." for the one reached over IPv6.
class TracePages {
public:
    TracePages() : server_(keyFile("tls-cert.pem").c_str(), keyFile("tls-key.pem").c_str()) {
        server_.Get("/v4/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("fl=29f12\nh=1.1.1.1\nip=203.0.113.7\nloc=DE\n", "text/plain");
        });
        server_.Get("/v6/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("h=[2606:4700:4700::1111]\nip=2001:db8:9:9::5\nloc=DE\n", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() comes before join() because listen_after_bind returns only once the server is
    // stopped.
    ~TracePages() {
        server_.stop();
        thread_.join();
    }

    TraceOptions options(const char* path) const {
        TraceOptions options;
        options.url =
            QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(path)));
        QFile cert(QString::fromStdString(keyFile("tls-cert.pem")));
        if (cert.open(QIODevice::ReadOnly)) {
            options.extraCaCertificates = QSslCertificate::fromData(cert.readAll(), QSsl::Pem);
        }
        return options;
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// Of these four addresses, only 2001:db8:1:2::10 is expected in localV6, so the IPv4 address, the
// link-local fe80:: address and the fdfe:: unique-local address must all be left out.
QCoro::Task<QList<InterfaceAddresses>> someInterfaces() {
    co_return QList<InterfaceAddresses>{
        {false,
         {QHostAddress(QStringLiteral("192.168.1.5")), QHostAddress(QStringLiteral("fe80::5")),
          QHostAddress(QStringLiteral("2001:db8:1:2::10"))}},
        {false, {QHostAddress(QStringLiteral("fdfe:dcba:9876::1"))}},
    };
}

// Fails the test if called; it is used where the server host is an address literal and needs no
// lookup.
QCoro::Task<QStringList> unexpectedLookup(QString host) {
    ADD_FAILURE() << "looked up " << host.toStdString();
    co_return QStringList();
}

// A port on 127.0.0.1 that refuses connections.
TraceOptions refusedTrace() {
    // Listening only obtains a free port number; closing it again leaves a URL whose connection
    // attempts are refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    TraceOptions options;
    options.url =
        QUrl(QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(closed.serverPort()));
    closed.close();
    return options;
}

QStringList resolverArguments() {
    // The resolver query travels as the -Command argument, which is why the recorded standard
    // input is expected to be empty.
    return {s("-NoProfile"), s("-NonInteractive"), s("-Command"), dnsResolverCommand()};
}

// _run, counting the runs that have ended, so a test can wait for an abandoned one.
QCoro::Task<std::optional<QString>> countedRun(QString program, QStringList arguments,
                                               std::shared_ptr<int> ended) {
    // `ended` is incremented only after _run returns, so a run the leak test has stopped waiting
    // for still counts once its process finally replies. The shared_ptr keeps the counter alive
    // for as long as any copy of the lambda or coroutine holds it.
    auto output = co_await _run(std::move(program), std::move(arguments));
    ++*ended;
    co_return output;
}

}  // namespace

TEST(LeakSample, GathersEveryObservation) {
    TracePages pages;
    FakeWindowsTools tools;
    tools.answer(s("powershell"),
                 ToolAnswer::output("198.51.100.53\r\n198.51.100.53\r\n2001:db8:5::53\r\n"));
    VirtualClock clock;  // never advanced: no limit may fire while the peers answer
    LeakTestOptions options;
    options.traceV4 = pages.options("/v4/cdn-cgi/trace");
    options.traceV6 = pages.options("/v6/cdn-cgi/trace");
    options.lookup = unexpectedLookup;  // the host is an address literal
    options.interfaces = someInterfaces;

    // The server address is a literal, so serverIps holds just that address, while ipv4 and ipv6
    // come from the "ip=" lines of the /v4 and /v6 pages.
    const LeakSample sample = finish(leakSample(clock, s("203.0.113.7"), options));

    EXPECT_EQ(sample.serverIps, list({"203.0.113.7"}));
    EXPECT_EQ(sample.ipv4, std::optional<QString>(s("203.0.113.7")));
    EXPECT_EQ(sample.ipv6, std::optional<QString>(s("2001:db8:9:9::5")));
    EXPECT_EQ(sample.resolvers, list({"198.51.100.53", "2001:db8:5::53"}));
    EXPECT_EQ(sample.localV6, list({"2001:db8:1:2::10"}));
    const auto calls = tools.calls(s("powershell"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].arguments, resolverArguments());
    EXPECT_TRUE(calls[0].standardInput.isEmpty());
    EXPECT_EQ(tools.calls().size(), 1) << "no other tool is started";
}

TEST(LeakSample, HostNamesGoThroughTheSystemResolver) {
    const QStringList addresses = finish(_lookup(s("localhost")));
    EXPECT_TRUE(addresses.contains(s("127.0.0.1")) || addresses.contains(s("::1")))
        << addresses.join(QLatin1Char(',')).toStdString();
}

TEST(LeakSample, FailingOrMissingPowerShellGivesNoResolvers) {
    VirtualClock clock;
    {
        FakeWindowsTools tools;
        // A non-zero exit discards the output even though it holds a valid address.
        tools.queue(s("powershell"), ToolAnswer::output("198.51.100.53\r\n", 1));
        // A successful run whose only line is not an address also gives no resolvers.
        tools.queue(s("powershell"), ToolAnswer::output("Resolve-DnsName : no answer\r\n"));
        EXPECT_TRUE(finish(_dnsResolvers(clock)).isEmpty());
        EXPECT_TRUE(finish(_dnsResolvers(clock)).isEmpty());
        EXPECT_EQ(tools.calls(s("powershell")).size(), 2);
    }
    QTemporaryDir emptyBin;
    ASSERT_TRUE(emptyBin.isValid());
    const QByteArray savedPath = qgetenv("PATH");
    // PATH points at an empty directory, so powershell cannot be found at all. PATH is restored
    // before the check, so a failing expectation does not leave it changed.
    qputenv("PATH", QFile::encodeName(emptyBin.path()));
    const QStringList missing = finish(_dnsResolvers(clock));
    qputenv("PATH", savedPath);
    EXPECT_TRUE(missing.isEmpty());
}

TEST(LeakSample, HangingPowerShellIsGivenUpAfterTwelveSeconds) {
    FakeWindowsTools tools;
    tools.answer(s("powershell"), ToolAnswer::output("198.51.100.53\r\n").held());
    VirtualClock clock;
    auto ended = std::make_shared<int>(0);
    LeakTestOptions options;
    // Both trace fetches are refused, so the held powershell is the only step still pending when
    // the clock moves.
    options.traceV4 = refusedTrace();
    options.traceV6 = refusedTrace();
    options.interfaces = someInterfaces;
    options.run = [ended](QString program, QStringList arguments) {
        return countedRun(std::move(program), std::move(arguments), ended);
    };

    auto result = start(leakSample(clock, s("2001:db8:77::1"), options));
    pumpUntil([&] { return !tools.calls(s("powershell")).isEmpty(); });
    ASSERT_EQ(tools.calls(s("powershell")).size(), 1);
    // 11999 ms is one millisecond short of the 12 s limit, so no result is expected yet; the next
    // 1 ms reaches the limit exactly.
    clock.advance(11999ms);
    EXPECT_FALSE(result->has_value());
    clock.advance(1ms);
    pumpUntil([&] { return result->has_value(); });
    ASSERT_TRUE(result->has_value());
    const LeakSample& sample = **result;
    EXPECT_TRUE(sample.resolvers.isEmpty());
    EXPECT_EQ(sample.serverIps, list({"2001:db8:77::1"}));
    EXPECT_EQ(sample.ipv4, std::nullopt);
    EXPECT_EQ(sample.ipv6, std::nullopt);
    EXPECT_EQ(sample.localV6, list({"2001:db8:1:2::10"}));
    EXPECT_EQ(*ended, 0) << "nothing stops the late PowerShell";

    // Releasing the held answer lets the abandoned run finish, and `ended` reaching 1 shows that
    // its coroutine still ran to the end.
    tools.release(s("powershell"));
    pumpUntil([&] { return *ended == 1; });
    EXPECT_EQ(*ended, 1);
}
