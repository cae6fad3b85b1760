/*
 * Tests publicAddress and _trace against a local HTTPS trace page. The page serves a body the test
 * can set, plus two paths that block the server thread until the page is destroyed: one before any
 * response is sent and one after the first body chunk. A VirtualClock that moves only when told
 * lets each test place a step limit to the millisecond. The parsing cases show which trace fields
 * fill PublicAddress, and the failure cases cover an HTTP 404, an untrusted certificate and a
 * refused connection.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/build_settings.h"
#include "base/clock.h"
#include "system/system_commands.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using nolvara::test_support::finish;
using nolvara::test_support::pumpUntil;
using nolvara::test_support::start;

namespace {

std::string keyFile(const char* name) {
    return std::string(settings::kDevserverKeysDir) + "/" + name;
}

// A local HTTPS peer standing in for the public trace page, with the simulator's demo
// certificate (localhost, 127.0.0.1).
class TracePage {
public:
    TracePage() : server_(keyFile("tls-cert.pem").c_str(), keyFile("tls-key.pem").c_str()) {
        server_.Get("/cdn-cgi/trace", [this](const httplib::Request&, httplib::Response& res) {
            // Handlers run on the server thread while setBody runs on the test thread, so body_ is
            // read under the mutex.
            std::lock_guard lock(mutex_);
            res.set_content(body_, "text/plain");
        });
        // The handler counts itself in stalled_ and then blocks until release_ is set without
        // writing a response, so the client never receives a response head.
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response&) {
            std::unique_lock lock(mutex_);
            ++stalled_;
            released_.wait(lock, [this] { return release_; });
        });
        server_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                sink.write("ip=192.0.2.1\n", 13);
                std::unique_lock lock(mutex_);
                ++stalled_;
                released_.wait(lock, [this] { return release_; });
                sink.done();
                return true;
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // release_ is set and waiters are woken before stop(), so any handler blocked in /stall or
    // /slow-body can return before the server is stopped and its thread joined.
    ~TracePage() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }

    void setBody(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }
    // Counts requests that have reached a blocking point; because one page serves several
    // requests, the tests compare this count with its earlier value.
    int stalled() {
        std::lock_guard lock(mutex_);
        return stalled_;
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
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int stalled_ = 0;
    std::string body_;
};

// A full trace body whose only varying field is loc, filled in through %s.
const char* kTraceBody =
    "fl=29f12\nh=1.1.1.1\nip=203.0.113.7\nts=1767600000.123\nvisit_scheme=https\n"
    "uag=Mozilla/5.0\ncolo=FRA\nsliver=none\nhttp=http/1.1\nloc=%s\ntls=TLSv1.3\n"
    "sni=off\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";

std::string traceWithLoc(const char* loc) {
    char buffer[512];
    // snprintf truncates anything longer than 511 characters; the body with a two-letter loc is
    // well under that.
    std::snprintf(buffer, sizeof buffer, kTraceBody, loc);
    return buffer;
}

}  // namespace

TEST(PublicAddress, CountryAndAddressFromTheTracePage) {
    TracePage page;
    VirtualClock clock;  // never advanced: no limit may fire while the page answers
    struct Case {
        std::string body;
        PublicAddress expected;
    } cases[] = {
        {traceWithLoc("DE"), {QStringLiteral("DE"), QStringLiteral("203.0.113.7")}},
        {traceWithLoc("XX"), {std::nullopt, QStringLiteral("203.0.113.7")}},  // unlocated
        {"ip=203.0.113.7 via proxy\nloc=DE\n", {QStringLiteral("DE"), std::nullopt}},
        {"<html>Service Unavailable</html>", {std::nullopt, std::nullopt}},
    };
    // The cases show that loc "XX" yields no country, an ip value with trailing text is rejected
    // while loc is still used, and a body with no key=value lines yields neither field.
    for (const auto& c : cases) {
        page.setBody(c.body);
        EXPECT_EQ(finish(publicAddress(clock, page.options("/cdn-cgi/trace"))), c.expected)
            << c.body;
    }
}

TEST(PublicAddress, FailuresGiveNeither) {
    TracePage page;
    page.setBody(traceWithLoc("DE"));
    VirtualClock clock;
    const PublicAddress neither;

    EXPECT_EQ(finish(publicAddress(clock, page.options("/not-there"))), neither);  // HTTP 404

    // Without the demo certificate as an extra CA, TLS verification of the local peer fails.
    TraceOptions untrusted = page.options("/cdn-cgi/trace");
    untrusted.extraCaCertificates.clear();
    EXPECT_EQ(finish(publicAddress(clock, untrusted)), neither);

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    TraceOptions refused;
    refused.url =
        QUrl(QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(closed.serverPort()));
    closed.close();
    EXPECT_EQ(finish(publicAddress(clock, refused)), neither);

    // _trace returns the raw page body unchanged, with no parsing.
    EXPECT_EQ(finish(_trace(clock, page.options("/cdn-cgi/trace"))),
              std::optional<QString>(QString::fromStdString(traceWithLoc("DE"))));
}

TEST(PublicAddress, StalledPageGivesUpAfterTheStepLimit) {
    TracePage page;
    VirtualClock clock;
    for (const char* path : {"/stall", "/slow-body"}) {
        const int before = page.stalled();
        auto result = start(publicAddress(clock, page.options(path)));
        // The clock is advanced only after the request has reached its blocking point, so the
        // limit is measured from a known step.
        pumpUntil([&] { return page.stalled() > before; });
        ASSERT_GT(page.stalled(), before) << path;
        clock.advance(5999ms);  // no step has run out yet
        EXPECT_FALSE(result->has_value()) << path;
        // Whichever step the fetch is in (sending, head, body), its own limit ends it.
        clock.advance(1ms);
        // Up to two more steps of 6 s each are allowed, with events processed between them, so the
        // fetch ends whichever step it is in.
        for (int step = 1; step < 3 && !result->has_value(); ++step) {
            QCoreApplication::processEvents();
            clock.advance(6s);
        }
        ASSERT_TRUE(result->has_value()) << path;
        // Even /slow-body, whose first chunk carried an ip line, must give an empty PublicAddress.
        EXPECT_EQ(**result, PublicAddress{}) << path;
    }
}
