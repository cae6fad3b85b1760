// The tunnel probe and the exit-address lookup against a local HTTP peer; their limits run on a
// VirtualClock that a test advances only when it wants a limit to pass.
#include <gtest/gtest.h>

#include <QTcpServer>

#include "base/clock.h"
#include "engine_test_support.h"
#include "http_peer.h"
#include "vpn/tunnel_probe.h"

using namespace nolvara;
using namespace nolvara::fakes;

namespace {

// Every status, redirects and errors included, counts as a working tunnel after a single request;
// only receiving a complete answer matters.
TEST(ProbeTunnel, AnyCompleteAnswerCounts) {
    VirtualClock clock;
    HttpPeer peer;
    for (const int status : {204, 302, 404, 511}) {
        peer.answer(status, "captive portal page");
        auto probed = launch(probeTunnel(clock, peer.url()));
        ASSERT_TRUE(pumpUntil([&] { return probed->done; }));
        EXPECT_EQ(probed->value, true) << status;
    }
    EXPECT_EQ(peer.requests(), 4) << "one attempt each";
}

// Listening and then closing yields a port that refuses connections. The probe fails with no clock
// advance at all.
TEST(ProbeTunnel, RefusedConnectionFailsAfterTwoAttempts) {
    VirtualClock clock;
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(closed.serverPort()));
    closed.close();
    auto probed = launch(probeTunnel(clock, url));
    ASSERT_TRUE(pumpUntil([&] { return probed->done; }));
    EXPECT_EQ(probed->value, false);
}

// The third argument sets the step limit to 6 s. At 5999 ms the attempt still waits, at 6000 ms it
// gives up, and after the second attempt the probe reports false.
TEST(ProbeTunnel, SilentPeerRunsIntoTheStepLimitTwice) {
    VirtualClock clock;
    HttpPeer peer;
    peer.silence();
    auto probed = launch(probeTunnel(clock, peer.url(), std::chrono::seconds(6)));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(pumpUntil([&] { return peer.requests() == attempt; }));
        clock.advance(std::chrono::milliseconds(5999));
        ASSERT_FALSE(probed->done) << "still within the limit";
        clock.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(pumpUntil([&] { return probed->done; }));
    EXPECT_EQ(probed->value, false);
    EXPECT_EQ(peer.requests(), 2);
}

TEST(ExitAddress, ReadsTheTracePage) {
    VirtualClock clock;
    HttpPeer peer;
    // The lookup takes the value of the ip= line from a trace-style body.
    peer.answer(200, "fl=123\nh=1.1.1.1\nip=203.0.113.9\nts=1.5\n");
    auto found = launch(exitAddress(clock, peer.url(QStringLiteral("/cdn-cgi/trace"))));
    ASSERT_TRUE(pumpUntil([&] { return found->done; }));
    ASSERT_TRUE(found->value.has_value());
    EXPECT_EQ(*found->value, QStringLiteral("203.0.113.9"));
    EXPECT_EQ(defaultTraceUrl().toString(), QStringLiteral("https://1.1.1.1/cdn-cgi/trace"));

    // Once the peer is silenced, the lookup's request is the peer's second overall, and one 6 s
    // advance ends it. The outer optional being set means the task finished without an exception;
    // the inner std::nullopt means no address.
    peer.silence();
    auto silent = launch(exitAddress(clock, peer.url(QStringLiteral("/cdn-cgi/trace"))));
    ASSERT_TRUE(pumpUntil([&] { return peer.requests() == 2; }));
    clock.advance(std::chrono::seconds(6));
    ASSERT_TRUE(pumpUntil([&] { return silent->done; }));
    ASSERT_TRUE(silent->value.has_value());
    EXPECT_EQ(*silent->value, std::nullopt) << "one attempt only, and no answer is no address";
    EXPECT_EQ(peer.requests(), 2);
}

// Only a line starting exactly with lowercase "ip=" and holding a whole address counts, with LF or
// CR LF endings. Empty values and values with trailing text are skipped in favour of a later line.
// Invalid UTF-8 or an empty body gives no address.
TEST(TraceAddress, TakesTheFirstWholeIpLine) {
    const struct {
        QByteArray body;
        std::optional<QString> address;
    } cases[] = {
        {"ip=198.51.100.4\n", QStringLiteral("198.51.100.4")},
        {"fl=1\r\nip=2001:db8::1\r\nts=2\r\n", QStringLiteral("2001:db8::1")},
        {"ip=\nip=10.0.0.1", QStringLiteral("10.0.0.1")},
        {"ip=1.2.3.4 extra\nip=5.6.7.8\n", QStringLiteral("5.6.7.8")},
        {"xip=1.2.3.4\n ip=1.2.3.4\nIP=1.2.3.4\n", std::nullopt},
        {"ip=\xff\xfe\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(traceAddress(c.body), c.address) << c.body.toStdString();
    }
}

// The default probe URL is plain HTTP at /generate_204 on a non-empty host.
TEST(DefaultProbeUrl, IsPlainHttpGenerate204) {
    const QUrl url = defaultProbeUrl();
    EXPECT_EQ(url.scheme(), QStringLiteral("http"));
    EXPECT_EQ(url.path(), QStringLiteral("/generate_204"));
    EXPECT_FALSE(url.host().isEmpty());
}

}  // namespace
