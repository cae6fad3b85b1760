// Scripted faults: what the client sees from the simulator when each one is in force.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <future>
#include <thread>

#include "client_support.h"

namespace nolvara::testing {
namespace {

// Like DevServerTest, but each test starts with one device already signed in, and its token is
// held in token_.
class FaultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new DevServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server().reset();
        token_ = server().signIn().at("device_token");
    }
    static DevServer& server() { return *server_; }
    // Each call makes a new client to the direct listener with the given read timeout. StallsBody
    // passes 1 so an unfinished body makes the call fail quickly.
    httplib::Result account(int readTimeout = 15) {
        return httpsClient(server(), server().directPort(), readTimeout)
            ->Get("/v1/account", bearer(token_));
    }
    // Waits (bounded) until the simulator has logged `count` requests.
    static bool waitForRequests(size_t count) {
        // Polls with yield for up to 10 seconds. Returns false if the simulator has not logged
        // count requests by then.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (server().requests().size() >= count)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    std::string token_;

private:
    static DevServer* server_;
};

DevServer* FaultsTest::server_ = nullptr;

TEST_F(FaultsTest, ReplacesAnswersOnTheDirectRoute) {
    struct Case {
        std::string spec;
        int status;
        const char* contentType;
        std::function<void(const std::string& body)> check;
    };
    auto jsonError = [](const char* error, const char* message) {
        return [=](const std::string& body) {
            Json json = Json::parse(body);
            EXPECT_EQ(json.at("error"), error);
            EXPECT_EQ(json.at("message"), message);
        };
    };
    // Fault specs are written either as kind,key=value text or as a JSON object. A status fault
    // with no error gives an empty body and no Content-Type. body and content_type replace the
    // answer outright. html gives a 502 page, malformed gives 200 with text that is not valid
    // JSON, and unauthorized gives 401 with the default message.
    const Case cases[] = {
        {"status,status=503,error=internal", 503, "application/json; charset=utf-8",
         jsonError("internal", "Внутренняя ошибка сервера")},
        {"status,status=404,error=not_found,message=Нет такого", 404,
         "application/json; charset=utf-8", jsonError("not_found", "Нет такого")},
        {R"({"kind": "status", "status": 403, "error": "account_suspended", "message": "Account suspended"})",
         403, "application/json; charset=utf-8",
         jsonError("account_suspended", "Account suspended")},
        {"status,status=500", 500, "", [](const std::string& body) { EXPECT_EQ(body, ""); }},
        {"status,status=400,body=<b>no</b>,content_type=text/html", 400, "text/html",
         [](const std::string& body) { EXPECT_EQ(body, "<b>no</b>"); }},
        {"html", 502, "text/html; charset=utf-8",
         [](const std::string& body) { EXPECT_NE(body.find("<html>"), std::string::npos); }},
        {"malformed", 200, "application/json; charset=utf-8",
         [](const std::string& body) {
             EXPECT_TRUE(Json::parse(body, nullptr, false).is_discarded());
         }},
        {"unauthorized", 401, "application/json; charset=utf-8",
         jsonError("unauthorized", "Устройство отключено от аккаунта или токен недействителен")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        // A JSON spec gets path and count as fields. A text spec gets them added as
        // ",path=...,count=1".
        if (c.spec.front() == '{') {
            Json fault = Json::parse(c.spec);
            fault["path"] = "/v1/account";
            fault["count"] = 1;
            server().addFault(fault);
        } else {
            server().addFault(QString::fromStdString(c.spec + ",path=/v1/account,count=1"));
        }
        auto result = account();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("Content-Type"), c.contentType);
        c.check(result->body);
        auto next = account();  // count=1: spent
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

TEST_F(FaultsTest, AppliesOnlyWithinItsScope) {
    const std::string other =
        server().signIn(QStringLiteral("WXYZ-EFGH-JKLM-NPQR")).at("device_token");
    // The first fault applies only to GET requests on the direct route whose path matches
    // /v1/acc*. The second applies only to the other device's token, so this device's config still
    // gives 200.
    server().addFault("status,path=/v1/acc*,method=GET,status=500,route=direct");
    server().addFault(QString::fromStdString("unauthorized,token=" + other));
    auto client = [&] { return httpsClient(server(), server().directPort()); };
    EXPECT_EQ(account()->status, 500);
    EXPECT_EQ(client()->Get("/v1/config", bearer(token_))->status, 200);
    EXPECT_EQ(client()->Get("/v1/config", bearer(other))->status, 401);
    // The sealed call goes through the CDN, so the direct-route fault does not touch it. Both
    // faults have no count and are never spent, so two are still listed at the end.
    auto sealed = sealedCall(server(), "GET", "/v1/account", token_);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->at("status"), 200);
    EXPECT_EQ(server()
                  .admin(QStringLiteral("GET"), QStringLiteral("/admin/faults"))
                  .body.at("faults")
                  .size(),
              2u);
}

TEST_F(FaultsTest, BreaksConnectionsBeforeAndDuringTheAnswer) {
    // drop breaks the connection before any answer, and drop-body breaks it after 10 bytes of the
    // body. Each has count=1, so the next call succeeds.
    for (const char* spec : {"drop", "drop-body,after=10"}) {
        server().addFault(QString::fromLatin1(spec) + QStringLiteral(",path=/v1/account,count=1"));
        auto broken = account();
        EXPECT_FALSE(broken) << spec;
        auto next = account();
        ASSERT_TRUE(next) << spec;
        EXPECT_EQ(next->status, 200);
    }
    server().addFault("stall-body,after=10,path=/v1/account,count=1");
    // stall-body sends 10 bytes and then waits. The 1 passed as the read timeout makes the client
    // give up.
    EXPECT_FALSE(account(1)) << "the rest of the body never came";
}

TEST_F(FaultsTest, StallsUntilReleased) {
    // Without seconds, stall-head holds the answer until the fault is cleared. waitForRequests
    // confirms the request reached the server first, so clearing is what releases it. With
    // seconds=0.01 the fault releases itself.
    server().addFault("stall-head,path=/v1/account");
    server().clearRequests();
    auto pending = std::async(std::launch::async, [this] { return account(); });
    ASSERT_TRUE(waitForRequests(1));
    server().clearFaults();
    auto result = pending.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);

    server().addFault("stall-head,path=/v1/account,seconds=0.01,count=1");
    auto brief = account();
    ASSERT_TRUE(brief);
    EXPECT_EQ(brief->status, 200);
}

TEST_F(FaultsTest, RefusedDirectRouteLeavesTheCdn) {
    // refuse makes the direct listener fail connections (Error::Connection) while sealed calls
    // through the CDN still work. Removing the fault by its id restores the direct route.
    const int id = server().addFault("refuse");
    auto refused = account();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::Connection);
    auto sealed = sealedCall(server(), "GET", "/v1/account", token_);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->at("status"), 200);
    server().removeFault(id);
    auto again = account();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST(DevServerFaults, TakesFaultsFromTheCommandLine) {
    // The first option takes fault specs, plain or JSON, as on the command line. Here refuse
    // blocks the direct route and cdn-error makes the CDN answer 403 once. After clearing, the
    // direct route answers an unauthenticated request with 401.
    DevServer server(DevServer::Options{
        {QStringLiteral("refuse"), QStringLiteral(R"({"kind":"cdn-error","count":1})")},
        {},
        {},
        {}});
    auto direct = httpsClient(server, server.directPort())->Get("/v1/account");
    EXPECT_FALSE(direct);
    auto cdn = httpsClient(server, server.cdnPort())->Get("/pair");
    ASSERT_TRUE(cdn);
    EXPECT_EQ(cdn->status, 403);
    server.clearFaults();
    auto back = httpsClient(server, server.directPort())->Get("/v1/account");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 401);
}

TEST_F(FaultsTest, CdnFaults) {
    const Json plain = {{"method", "GET"},
                        {"path", "/v1/account"},
                        {"headers", {{"authorization", "Bearer " + token_}}}};
    // Each fault is limited to the CDN route and one use. Each request gets its own seal, and the
    // reply is opened with the request it belongs to.
    auto send = [&](const char* spec) {
        server().addFault(QString::fromLatin1(spec) + QStringLiteral(",route=cdn,count=1"));
        SealedRequest request = sealRequest(plain);
        return std::make_pair(request, postSealed(server(), request));
    };

    auto [r1, front403] = send("cdn-error");
    ASSERT_TRUE(front403);
    EXPECT_EQ(front403->status, 403);
    EXPECT_EQ(front403->get_header_value("Content-Type"), "text/html; charset=utf-8");

    auto [r2, front502] = send("html");
    ASSERT_TRUE(front502);
    EXPECT_EQ(front502->status, 502);

    // A status fault acts inside the seal: the outer answer is 200, and the opened reply carries
    // 503 internal.
    auto [r3, inner] = send("status,status=503,error=internal");
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->status, 200);
    Json opened = Json::parse(*openReply(r3, inner->body));
    EXPECT_EQ(opened.at("status"), 503);
    EXPECT_EQ(opened.at("body").at("error"), "internal");

    auto [r4, malformed] = send("malformed");
    ASSERT_TRUE(malformed);
    auto malformedText = openReply(r4, malformed->body);
    ASSERT_TRUE(malformedText) << "malformed inside a valid seal";
    EXPECT_TRUE(Json::parse(*malformedText, nullptr, false).is_discarded());

    // tamper at offset 20 alters the sealed reply. HTTP still reports 200, but the reply can no
    // longer be opened.
    auto [r5, tampered] = send("tamper,offset=20");
    ASSERT_TRUE(tampered);
    EXPECT_EQ(tampered->status, 200);
    EXPECT_FALSE(openReply(r5, tampered->body));

    auto [r6, cut] = send("short-reply");
    ASSERT_TRUE(cut);
    // short-reply cuts the reply body down to 27 bytes.
    EXPECT_EQ(cut->body.size(), 27u);

    auto [r7, dropped] = send("drop");
    EXPECT_FALSE(dropped);

    // Direct requests were never affected.
    EXPECT_EQ(account()->status, 200);
}

}  // namespace
}  // namespace nolvara::testing
