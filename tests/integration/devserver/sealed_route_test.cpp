// The sealed route of the CDN front, checked against a test-side sealing written from the wire
// format alone.
#include <gtest/gtest.h>

#include "client_support.h"

namespace nolvara::testing {
namespace {

// One DevServer serves every test in the suite. It is created in SetUpTestSuite, deleted in
// TearDownTestSuite and reset in SetUp before each test. server() dereferences the pointer
// unchecked, so it may only be used between the two suite hooks.
class SealedRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new DevServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server().reset(); }
    static DevServer& server() { return *server_; }
    // Signs in and returns the "device_token" field of the answer; at() throws if the field is
    // absent, which fails the test.
    static std::string signIn() { return server().signIn().at("device_token"); }

private:
    static DevServer* server_;
};

DevServer* SealedRouteTest::server_ = nullptr;

TEST_F(SealedRouteTest, AnswersASealedRequestLikeADirectOne) {
    const std::string token = signIn();
    // The log is cleared after signing in so it holds only the sealed call. That is what lets the
    // test expect exactly one "cdn" entry and an empty "direct" log.
    server().clearRequests();
    // After the path come the token, the body (std::nullopt sends none) and extra headers that
    // travel inside the sealed request.
    auto reply = sealedCall(server(), "GET", "/v1/account", token, std::nullopt,
                            Json{{"X-Orvel-Country", "CN"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("status"), 200);
    EXPECT_EQ(reply->at("body").at("devices").size(), 1u);
    for (const auto& [name, value] : reply->at("headers").items())
        EXPECT_TRUE(value.is_string()) << name;

    // Each "cdn" log entry keeps the inner method, path and headers, the outer POST path and the
    // opened plaintext, so both layers are checked from one entry.
    Json logged = server().requests("cdn");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("method"), "GET");
    EXPECT_EQ(logged[0].at("path"), "/v1/account");
    EXPECT_EQ(logged[0].at("headers").at("X-Orvel-Country"), "CN");
    EXPECT_EQ(logged[0].at("outer").at("path"), "/v1/e");
    Json plaintext = Json::parse(logged[0].at("plaintext").get<std::string>());
    EXPECT_FALSE(plaintext.contains("body"));
    EXPECT_TRUE(server().requests("direct").empty());
}

TEST_F(SealedRouteTest, CarriesRequestBodies) {
    // Activation is sealed with no token. The non-ASCII device name checks that UTF-8 survives
    // sealing and opening.
    auto activated = sealedCall(server(), "POST", "/v1/activate", {},
                                Json{{"code", "ABCD-EFGH-JKLM-NPQR"},
                                     {"device", {{"name", "ПК"}, {"platform", "windows"}}}});
    ASSERT_TRUE(activated);
    ASSERT_EQ(activated->at("status"), 200) << activated->dump();
    const std::string token = activated->at("body").at("device_token");

    // An empty object body, unlike no body, must reach the plaintext as "body": {}.
    auto reported = sealedCall(server(), "POST", "/v1/reports", token, Json::object());
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->at("status"), 201);
    Json reports = server().reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("route"), "cdn");
    Json plaintext =
        Json::parse(server().requests("cdn").back().at("plaintext").get<std::string>());
    EXPECT_EQ(plaintext.at("body"), Json::object());
}

TEST_F(SealedRouteTest, SealsRefusalsAndUnchangedAnswers) {
    const std::string token = signIn();
    // An unknown token still gets a sealed reply; the 401 and its error sit inside it.
    auto refused = sealedCall(server(), "GET", "/v1/config", "ndt_unknown");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("status"), 401);
    EXPECT_EQ(refused->at("body").at("error"), "unauthorized");

    auto config = sealedCall(server(), "GET", "/v1/config", token);
    ASSERT_TRUE(config);
    const std::string version = config->at("body").at("version");
    // The config version, wrapped in quotes, is sent as if-none-match; the sealed 304 then carries
    // no "body" key at all.
    auto unchanged = sealedCall(server(), "GET", "/v1/config", token, std::nullopt,
                                Json{{"if-none-match", "\"" + version + "\""}});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->at("status"), 304);
    EXPECT_FALSE(unchanged->contains("body"));

    // Streaming measurements are direct only.
    auto speed = sealedCall(server(), "GET", "/v1/speed?bytes=10", token);
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->at("status"), 400);
}

TEST_F(SealedRouteTest, RepliesOpenOnlyForTheirOwnRequest) {
    const Json plain = {{"method", "GET"}, {"path", "/v1/nothing"}, {"headers", Json::object()}};
    SealedRequest first = sealRequest(plain);
    SealedRequest second = sealRequest(plain);
    EXPECT_NE(first.bytes, second.bytes);  // fresh ephemeral key and nonce each time
    auto result = postSealed(server(), first);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
    // The reply opens only with the request that produced it, not with a second sealing of the
    // same plaintext.
    ASSERT_TRUE(openReply(first, result->body));
    EXPECT_FALSE(openReply(second, result->body));
    // Flipping one bit at the first byte, at offset 12 or at the last byte must each make opening
    // fail; the offset is printed on failure.
    for (size_t at : {size_t(0), size_t(12), result->body.size() - 1}) {
        std::string flipped = result->body;
        flipped[at] ^= 0x01;
        EXPECT_FALSE(openReply(first, flipped)) << at;
    }
}

// Each malformed body is posted raw to /v1/e on the CDN port and must get a plain 400. The cases
// are a 60-byte prefix, a first byte set to 2, a flipped bit at offset 50, a request sealed to a
// freshly generated public key, and 32 zero bytes.
TEST_F(SealedRouteTest, RefusesWhatItCannotOpen) {
    const Json plain = {{"method", "GET"}, {"path", "/v1/account"}, {"headers", Json::object()}};
    SealedRequest good = sealRequest(plain);
    std::string wrongVersion = good.bytes;
    wrongVersion[0] = 2;
    std::string flipped = good.bytes;
    flipped[50] ^= 0x01;
    const std::string cases[] = {
        good.bytes.substr(0, 60),
        wrongVersion,
        flipped,
        sealRequest(plain.dump(), crypto::x25519Generate().publicKey).bytes,
        std::string(32, '\0'),
    };
    for (const std::string& bytes : cases) {
        auto result = httpsClient(server(), server().cdnPort())
                          ->Post("/v1/e", bytes, "application/octet-stream");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
    }
    EXPECT_TRUE(server().requests("cdn").back().contains("error"));

    // Authenticated but not a request: the refusal is sealed back.
    for (const std::string& text :
         {std::string("[]"), std::string("{\"method\":\"GET\"}"), std::string("not json")}) {
        // These texts open but are not a request (an array, an object with only a method,
        // non-JSON), so the outer status is 200 and the 400 sits inside the sealed reply.
        SealedRequest request = sealRequest(text);
        auto result = postSealed(server(), request);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << text;
        auto opened = openReply(request, result->body);
        ASSERT_TRUE(opened) << text;
        EXPECT_EQ(Json::parse(*opened).at("status"), 400) << text;
    }
}

}  // namespace
}  // namespace nolvara::testing
