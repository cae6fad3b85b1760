// The download measurement over its own connection: the framings an HTTP/1.1 answer may use, the
// request it sends, and the body counter that keeps framing out of the byte count.
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <numeric>

#include "api/body_counter.h"
#include "api_test_support.h"

namespace nolvara::testing {
namespace {

// Answers every connection on loopback with one scripted answer once the request head is in,
// then closes the connection or keeps it open. Keeps the last request head.
class ScriptedServer final {
public:
    // EXPECT instead of ASSERT, since ASSERT cannot be used in a constructor. Port 0 lets the
    // system choose a free loopback port, which url() and port() read back.
    ScriptedServer(QByteArray answer, bool closeAfter)
        : answer_(std::move(answer)), closeAfter_(closeAfter) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        // Using server_ as the context object disconnects the handler when server_ is destroyed.
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            // Drains every pending connection, because one newConnection signal may stand for
            // several.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The buffer is shared per socket because a request head may arrive over several
                // readyRead calls.
                auto received = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    *received += socket->readAll();
                    const qsizetype end = received->indexOf("\r\n\r\n");
                    // A head that is still incomplete waits here for its blank line. Once request_
                    // is filled, any later head, on this socket or another, is neither stored nor
                    // answered.
                    if (end < 0 || !request_.isEmpty()) {
                        return;
                    }
                    // The blank line is excluded, so requestLines has no empty trailing entry.
                    // Each line but the last keeps its '\r'.
                    request_ = received->first(end);
                    socket->write(answer_);
                    if (closeAfter_) {
                        // Closing after the write is what ends a body that has neither a length
                        // nor chunking ("ended by the close"). It also ends a short body early
                        // ("cut short").
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }

    // Only the host text changes; the port stays the listener's. A name such as the .invalid one
    // therefore needs a fallback address to be dialled.
    [[nodiscard]] QUrl url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QUrl(QStringLiteral("http://%1:%2").arg(host).arg(server_.serverPort()));
    }
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] QList<QByteArray> requestLines() const { return request_.split('\n'); }

private:
    QTcpServer server_;
    QByteArray answer_;
    bool closeAfter_;
    QByteArray request_;
};

// No CDN URL is given, so the measurement goes straight to base.
std::unique_ptr<HttpApi> clientOf(const QUrl& base) {
    HttpApiOptions options;
    options.limits = ClientSetup::testLimits();
    // A reader that misses the end of a body fails here instead of measuring.
    options.limits.speedStall = 5s;
    return std::make_unique<HttpApi>(base, std::nullopt, options);
}

QByteArray repeated(char c, qsizetype n) {
    return QByteArray(n, c);
}

TEST(SpeedDownAnswers, EveryFramingEndsTheMeasurementOrFailsAsABrokenExchange) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunkedHead = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray answer;
        bool closeAfter;
        const char* error;  // null: a measurement
    };
    // The first case sends 0x4000 = 16384 bytes, then a 0x10 = 16-byte chunk with an extension,
    // then the final zero chunk. The connection stays open, so the reader has to recognise the
    // last chunk itself or hit the 5 s stall. The "cut short" case sends 900 of 70000 declared
    // bytes, and the 204 case is a success with no body to time.
    const std::vector<Case> cases = {
        {"chunked, connection kept open",
         chunkedHead + "4000\r\n" + repeated('a', 0x4000) + "\r\n10;x=y\r\n" + repeated('b', 16) +
             "\r\n0\r\n\r\n",
         false, nullptr},
        {"length, connection kept open",
         ok + "Content-Length: 70000\r\n\r\n" + repeated('c', 70000), false, nullptr},
        {"ended by the close", ok + "\r\n" + repeated('d', 300000), true, nullptr},
        {"length, closed right after the body",
         ok + "Content-Length: 300000\r\n\r\n" + repeated('f', 300000), true, nullptr},
        {"length cut short by the close", ok + "Content-Length: 70000\r\n\r\n" + repeated('e', 900),
         true, "network"},
        {"chunk size not hexadecimal", chunkedHead + "zz\r\nabc\r\n0\r\n\r\n", false, "network"},
        {"chunk longer than its size", chunkedHead + "3\r\nabcdef\r\n0\r\n\r\n", false, "network"},
        {"success without a measurement", "HTTP/1.1 204 No Content\r\n\r\n", true, "http_204"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case gets a fresh listener and port and a fresh
        // request_.
        ScriptedServer server(c.answer, c.closeAfter);
        auto api = clientOf(server.url());
        if (!c.error) {
            EXPECT_GE(run(api->speedDown(QStringLiteral("t"), {})), 0.0);
            continue;
        }
        const ApiException e = failure(api->speedDown(QStringLiteral("t"), {}));
        EXPECT_EQ(e.error(), QString::fromLatin1(c.error));
        // Only network failures are also checked for the absence of an HTTP status and for their
        // fixed message text.
        if (e.error() == QStringLiteral("network")) {
            EXPECT_EQ(e.statusCode(), 0);
            EXPECT_EQ(e.message(), QStringLiteral("Связь с сервером прервалась"));
        }
    }
}

TEST(SpeedDownAnswers, RequestNamesTheServerThroughTheFallbackAddress) {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false);
    // The .invalid top-level name never resolves, so the fallback address set below is the only
    // way the client reaches the listener.
    auto api = clientOf(server.url(QStringLiteral("api.nolvara-test.invalid")));
    api->setFallbackIp(QStringLiteral("127.0.0.1"));
    api->setCountry(QStringLiteral("DE"));
    EXPECT_GE(run(api->speedDown(QStringLiteral("tok"), {})), 0.0);

    const QList<QByteArray> lines = server.requestLines();
    ASSERT_FALSE(lines.isEmpty());
    // 52428800 = 50 × 1024 × 1024 bytes requested.
    EXPECT_EQ(lines[0].trimmed(), "GET /v1/speed?bytes=52428800 HTTP/1.1");
    QMap<QByteArray, QByteArray> headers;
    // Every line after the request line must be a header with a non-empty name. ASSERT stops the
    // test at the first line that is not.
    for (const QByteArray& line : lines.sliced(1)) {
        const qsizetype colon = line.indexOf(':');
        ASSERT_GT(colon, 0) << line.toStdString();
        // Names are lowercased for case-free lookup. trimmed drops the space after the colon and
        // the trailing '\r'.
        headers[line.first(colon).toLower()] = line.sliced(colon + 1).trimmed();
    }
    EXPECT_EQ(headers["host"], "api.nolvara-test.invalid:" + QByteArray::number(server.port()));
    EXPECT_EQ(headers["authorization"], "Bearer tok");
    EXPECT_EQ(headers["x-orvel-country"], "DE");
    EXPECT_EQ(headers["user-agent"], "Orvel");
    // The bytes on the wire are what is measured: nothing may ask for them compressed.
    EXPECT_FALSE(headers.contains("accept-encoding"));
}

// Feeds `body` cut at `cuts` and returns the payload count, checking that completion is
// reported only once everything has been fed.
qint64 countSplit(BodyCounter& counter, const QByteArray& body,
                  const std::vector<qsizetype>& cuts) {
    // cuts must be ascending and no greater than the body size. A cut at 0 or at the size makes
    // one piece empty, so feed must take empty input.
    qint64 payload = 0;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        payload += counter.feed(QByteArrayView(body).sliced(from, cut - from));
        from = cut;
    }
    return payload + counter.feed(QByteArrayView(body).sliced(from));
}

TEST(BodyCounterTest, CountsPayloadOnlyWhereverTheReadsSplitTheBody) {
    // The payload is 5 + 0x1A (26) + 1 = 32 bytes. The chunk extension and the trailer after the
    // zero chunk must not be counted.
    const QByteArray chunked = "5\r\nhello\r\n1A;name=value\r\n" + repeated('z', 26) +
                               "\r\n1\r\n!\r\n0\r\ntrailer: x\r\n\r\n";
    struct Case {
        const char* name;
        qint64 length;
        bool chunked;
        QByteArray body;
        qint64 payload;
        bool complete;
    };
    // The truncated case stops just before the "0" size line, so all 32 bytes are counted but the
    // body is not complete. With a length of 10, 15 bytes sent still count as 10, while 4 bytes
    // count as 4 and stay incomplete.
    const std::vector<Case> cases = {
        {"chunked", -1, true, chunked, 32, true},
        {"chunked without the last chunk", -1, true, chunked.first(chunked.indexOf("0\r\n")), 32,
         false},
        {"length, more sent than declared", 10, false, repeated('x', 15), 10, true},
        {"length, not all there", 10, false, repeated('x', 4), 4, false},
        {"no length", -1, false, repeated('x', 7), 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cut runs from 0 to size inclusive, covering every split into two pieces, empty
        // halves included.
        for (qsizetype cut = 0; cut <= c.body.size(); ++cut) {
            BodyCounter counter(c.length, c.chunked);
            EXPECT_EQ(countSplit(counter, c.body, {cut}), c.payload) << "cut at " << cut;
            EXPECT_EQ(counter.complete(), c.complete) << "cut at " << cut;
        }
        BodyCounter bytewise(c.length, c.chunked);
        // Holds the cuts 1..size-1, so every byte is fed alone. For example, 15 bytes give 14 cuts
        // and 15 one-byte feeds. The max keeps the count at zero for an empty body.
        std::vector<qsizetype> everyByte(std::size_t(std::max<qsizetype>(c.body.size() - 1, 0)));
        std::iota(everyByte.begin(), everyByte.end(), 1);
        EXPECT_EQ(countSplit(bytewise, c.body, everyByte), c.payload);
        EXPECT_EQ(bytewise.complete(), c.complete);
        // Only a body with neither a length nor chunking is delimited by the close.
        EXPECT_EQ(bytewise.endsAtClose(), !c.chunked && c.length < 0);
    }
}

TEST(BodyCounterTest, RejectsBrokenChunkFraming) {
    for (const QByteArray& body :
         {QByteArray("zz\r\n"), QByteArray("0x5\r\nhello\r\n"), QByteArray("-1\r\n"),
          QByteArray("\r\n"), QByteArray("5\r\nhelloXX\r\n"), repeated('1', 2000)}) {
        SCOPED_TRACE(body.left(20).toStdString());
        BodyCounter counter(-1, true);
        // The void cast discards the count the call returns.
        EXPECT_THROW((void)counter.feed(body), HttpProtocolException);
    }
}

}  // namespace
}  // namespace nolvara::testing
