// The two routes against the simulator: pinning, the fallback address, the order of the routes
// and how answers and failures map to results and ApiException.
#include <QHostAddress>

#include "api_test_support.h"

namespace nolvara::testing {
namespace {

using Routes = ApiTest;

TEST_F(Routes, PinWithOrWithoutPrefixWorksDirectly) {
    // The pin is accepted with its "sha256/" prefix and without it; mid(7) drops those seven
    // characters.
    QString pin = server().pin();
    ASSERT_TRUE(pin.startsWith(QStringLiteral("sha256/")));
    for (const QString& form : {pin, pin.mid(7)}) {
        SCOPED_TRACE(form.toStdString());
        server().clearRequests();
        auto api = makeClient(server(), ClientSetup().pinned(form));
        const AccountState state = run(api->account(token));
        EXPECT_EQ(state.devices.size(), 1);
        EXPECT_EQ(api->lastPath(), ApiPath::direct);
        EXPECT_EQ(count("direct"), 1u);
        EXPECT_EQ(count("cdn"), 0u);
    }
}

TEST_F(Routes, RefusedCertificateIsPinAndTheCdnCarriesTheRequest) {
    // 32 bytes is the length of a SHA-256 digest, so this pin has the right shape but matches no
    // key.
    const QString otherKey =
        QStringLiteral("sha256/") + QString::fromLatin1(QByteArray(32, 'x').toBase64());
    // Both an empty pin and a wrong one fail on the direct route with status 0 and error "pin";
    // with the CDN enabled, the same client setup succeeds there instead.
    for (const QString& pin : {QString(), otherKey}) {
        SCOPED_TRACE(pin.toStdString());
        server().clearRequests();
        const ApiException e =
            failure(makeClient(server(), ClientSetup().withoutCdn().pinned(pin))->account(token));
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.error(), QStringLiteral("pin"));

        auto api = makeClient(server(), ClientSetup().pinned(pin));
        EXPECT_EQ(run(api->account(token)).devices.size(), 1);
        EXPECT_EQ(api->lastPath(), ApiPath::cdn);
        // The handshake never completed, so the direct listener saw no request at all.
        EXPECT_EQ(count("direct"), 0u);
        EXPECT_EQ(count("cdn"), 1u);
    }
}

TEST_F(Routes, UnresolvableHostUsesTheFallbackAddressWithTheRealHostName) {
    // The .invalid top-level domain never resolves, so the client must use the fallback address.
    const QUrl base = withHost(server().directUrl(), QStringLiteral("api.nolvara-test.invalid"));
    auto api = makeClient(server(), ClientSetup().at(base).withoutCdn());
    api->setFallbackIp(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(run(api->account(token)).devices.size(), 1);
    const auto requests = server().requests("direct");
    ASSERT_EQ(requests.size(), 1u);
    // The direct listener must still see the real host name and port in Host, looked up in either
    // letter case.
    EXPECT_EQ(
        requests[0]["headers"].value("Host", requests[0]["headers"].value("host", "")),
        QStringLiteral("api.nolvara-test.invalid:%1").arg(server().directPort()).toStdString());

    // Without a fallback address the failure is reported as a network error.
    api->setFallbackIp(std::nullopt);
    EXPECT_EQ(failure(api->account(token)).error(), QStringLiteral("network"));
}

TEST_F(Routes, SuccessfulLookupRefreshesTheFallbackAddress) {
    auto api = makeClient(
        server(),
        ClientSetup().at(withHost(server().directUrl(), QStringLiteral("localhost"))).withoutCdn());
    api->setFallbackIp(QStringLiteral("192.0.2.1"));
    EXPECT_EQ(run(api->account(token)).devices.size(), 1);
    EXPECT_EQ(api->fallbackIp(), QStringLiteral("127.0.0.1"));
}

TEST_F(Routes, RefusalCarriesTheServersCodeAndMessageAndIsNotRetried) {
    // A refusal with a server code is final: the CDN is not tried. In Russian the server's message
    // is kept; in English the client's own text for not_found is used.
    server().addFault(
        "status,path=/v1/account,status=404,error=not_found,message=Устройство не найдено");
    for (const Lang lang : {Lang::ru, Lang::en}) {
        LangScope scope(lang);
        auto api = makeClient(server());
        const ApiException e = failure(api->account(token));
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_EQ(e.error(), QStringLiteral("not_found"));
        EXPECT_EQ(e.message(), lang == Lang::ru ? QStringLiteral("Устройство не найдено")
                                                : QStringLiteral("Not found"));
        EXPECT_EQ(api->lastPath(), ApiPath::direct);
    }
    EXPECT_EQ(count("cdn"), 0u);
}

TEST_F(Routes, ServerErrorWithoutBodyGetsTheGenericMessage) {
    // A 500 with no body becomes error "http_500" with a generic message in the current language.
    server().addFault("status,path=/v1/account,status=500");
    for (const Lang lang : {Lang::ru, Lang::en}) {
        LangScope scope(lang);
        const ApiException e = failure(makeClient(server())->account(token));
        EXPECT_EQ(e.statusCode(), 500);
        EXPECT_EQ(e.error(), QStringLiteral("http_500"));
        EXPECT_EQ(e.message(), lang == Lang::ru ? QStringLiteral("Ошибка сервера (500)")
                                                : QStringLiteral("Server error (500)"));
    }
    EXPECT_EQ(count("cdn"), 0u);
}

TEST_F(Routes, UnusableDirectAnswersFallBackToTheCdn) {
    struct Case {
        const char* fault;
        const char* error;
        const char* message;
    };
    // Each fault is first met with the CDN disabled, which shows the error and message the direct
    // attempt gives; then a client with the CDN must recover through it.
    const Case cases[] = {
        {"html,route=direct,status=502", "bad_response", "Сервер прислал непонятный ответ"},
        {"malformed,route=direct", "bad_response", "Сервер прислал непонятный ответ"},
        {"drop,route=direct", "network", "Связь с сервером прервалась"},
        {"drop-body,route=direct", "network", "Связь с сервером прервалась"},
        {"refuse,route=direct", "network", "Нет связи с сервером"},
        {"stall-head,route=direct", "network", "Сервер не отвечает"},
        {"stall-body,route=direct", "network", "Сервер не отвечает"},
    };
    ClientSetup quick;
    // Short head and body limits keep the stall faults from slowing the test.
    quick.limits.head = 500ms;
    quick.limits.body = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        server().clearFaults();
        server().clearRequests();
        server().addFault(c.fault);
        ClientSetup alone = quick;
        alone.cdn = false;
        const ApiException e = failure(makeClient(server(), alone)->account(token));
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.error(), QString::fromUtf8(c.error));
        EXPECT_EQ(e.message(), QString::fromUtf8(c.message));

        auto api = makeClient(server(), quick);
        EXPECT_EQ(run(api->account(token)).devices.size(), 1);
        EXPECT_EQ(api->lastPath(), ApiPath::cdn);
    }
    server().clearFaults();
}

TEST_F(Routes, TheRouteThatAnsweredLastIsTriedFirst) {
    auto api = makeClient(server());
    // addFault returns an id that removeFault takes.
    const int refuse = server().addFault("refuse,route=direct");
    (void)run(api->account(token));
    EXPECT_EQ(api->lastPath(), ApiPath::cdn);
    server().removeFault(refuse);
    server().clearRequests();

    (void)run(api->account(token));
    // The CDN answered last, so it is tried first even after the direct fault is gone.
    EXPECT_EQ(count("direct"), 0u);
    EXPECT_EQ(count("cdn"), 1u);

    // Setting the same preference keeps the route of the last answer.
    api->setPreferredPath(ApiPath::direct);
    EXPECT_EQ(api->activePath(), ApiPath::cdn);
    api->setPreferredPath(ApiPath::cdn);
    api->setPreferredPath(ApiPath::direct);
    EXPECT_EQ(api->lastPath(), std::nullopt);
    (void)run(api->account(token));
    EXPECT_EQ(count("direct"), 1u);
    EXPECT_EQ(api->lastPath(), ApiPath::direct);
}

TEST_F(Routes, SealedRefusalIsFinalAndKeepsItsStatus) {
    // A 401 from inside a sealed CDN reply is final: it keeps its status, and the direct route is
    // not tried.
    auto api = makeClient(server());
    api->setPreferredPath(ApiPath::cdn);
    const ApiException e = failure(api->account(QStringLiteral("not-a-token")));
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_EQ(e.error(), QStringLiteral("unauthorized"));
    EXPECT_EQ(api->lastPath(), ApiPath::cdn);
    EXPECT_EQ(count("direct"), 0u);
}

TEST_F(Routes, SealedRepliesThatDoNotAuthenticateArePin) {
    auto api = makeClient(server());
    // Tamper with the nonce, the ciphertext and the tag of the reply.
    for (const char* fault :
         {"tamper,route=cdn,offset=0", "tamper,route=cdn,offset=20", "tamper,route=cdn"}) {
        SCOPED_TRACE(fault);
        server().clearFaults();
        server().addFault(fault);
        const ApiException e = failure(
            api->_sendCdn(QStringLiteral("GET"), QStringLiteral("/v1/account"), {}, {}, token));
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.error(), QStringLiteral("pin"));
    }
    server().clearFaults();
    // With the direct route available, the same request still succeeds through it.
    server().addFault("tamper,route=cdn");
    api->setPreferredPath(ApiPath::cdn);
    EXPECT_EQ(run(api->account(token)).devices.size(), 1);
    EXPECT_EQ(api->lastPath(), ApiPath::direct);
    server().clearFaults();
}

TEST_F(Routes, CdnFailuresHaveStatusZero) {
    auto api = makeClient(server());
    const auto sendCdn = [&] {
        return api->_sendCdn(QStringLiteral("GET"), QStringLiteral("/v1/account"), {}, {}, token);
    };
    struct Case {
        const char* fault;
        const char* error;
    };
    // A reply that is too short gives bad_response, and a CDN error gives network with or without
    // a 502 status; each keeps status 0.
    for (const Case& c : {Case{"short-reply", "bad_response"}, Case{"cdn-error", "network"},
                          Case{"cdn-error,status=502", "network"}}) {
        SCOPED_TRACE(c.fault);
        server().clearFaults();
        server().addFault(c.fault);
        const ApiException e = failure(sendCdn());
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.error(), QString::fromUtf8(c.error));
    }
    server().clearFaults();
    // A sealed 304 is an answer without a body.
    server().addFault("status,route=cdn,path=/v1/account,status=304");
    const ApiResponse notModified = run(sendCdn());
    EXPECT_EQ(notModified.status, 304);
    EXPECT_FALSE(notModified.json.has_value());
    server().clearFaults();
}

TEST_F(Routes, WithoutCdnAFailureComesFromTheDirectAttemptAlone) {
    server().addFault("refuse,route=direct");
    auto api = makeClient(server(), ClientSetup().withoutCdn());
    // Without the CDN there is no envelope, so the failure comes from the direct attempt alone,
    // with the same network message that a refused connection gives in the table above.
    EXPECT_FALSE(api->hasEnvelope());
    const ApiException e = failure(api->account(token));
    EXPECT_EQ(e.error(), QStringLiteral("network"));
    EXPECT_EQ(e.message(), QStringLiteral("Нет связи с сервером"));
    EXPECT_EQ(count("cdn"), 0u);
    server().clearFaults();
}

}  // namespace
}  // namespace nolvara::testing
