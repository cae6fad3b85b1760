/*
 * Tests Envelope, which seals a request's method, path, headers and optional body to the server's
 * X25519 public key and opens the sealed reply. Each test gets a fresh server key pair, and
 * openRequest and sealReply play the server's side. The checks cover the byte layout and field
 * order of the plaintext, fresh randomness for each seal, replies bound to their own request, and
 * format errors that are kept apart from authentication errors.
 */
#include <gtest/gtest.h>

#include "api/envelope.h"
#include "base/crypto.h"
#include "sealed_server.h"

using namespace nolvara;
using nolvara::testing::openRequest;
using nolvara::testing::sealReply;

namespace {

class EnvelopeTest : public ::testing::Test {
protected:
    // server is declared before envelope, so it is initialised first and its public key is ready
    // when envelope is built.
    crypto::KeyPair server = crypto::x25519Generate();
    Envelope envelope{server.publicKey};

    Json openedPlaintext(const SealedRequest& sealed) {
        const auto opened = openRequest(server.privateKey, sealed.body);
        EXPECT_FALSE(opened.plaintext.isEmpty());
        return parseJson(opened.plaintext);
    }
};

}  // namespace

TEST_F(EnvelopeTest, RequestCarriesMethodPathHeadersAndBodyInOrder) {
    const HeaderList headers = {
        {QStringLiteral("authorization"), QStringLiteral("Bearer t")},
        {QStringLiteral("X-Orvel-Country"), QStringLiteral("RU")},
        {QStringLiteral("content-type"), QStringLiteral("application/json")}};
    const SealedRequest sealed =
        envelope.seal(Json{{"b", 1}, {"a", "ж"}}, headers, QStringLiteral("POST"),
                      QStringLiteral("/v1/updates?platform=windows"));
    // The layout checked below: one leading byte equal to 1, 32 bytes of ephemeral key, 12 bytes
    // of nonce (45 bytes in all), then the sealed plaintext plus 16 further bytes.
    ASSERT_EQ(sealed.body[0], 1);
    EXPECT_EQ(sealed.body.size(),
              45 + openRequest(server.privateKey, sealed.body).plaintext.size() + 16);
    // Headers keep their order and their case, the body's keys stay in insertion order, and
    // non-ASCII text survives the round trip.
    EXPECT_EQ(dumpJson(openedPlaintext(sealed)),
              R"({"method":"POST","path":"/v1/updates?platform=windows","headers":{)"
              R"("authorization":"Bearer t","X-Orvel-Country":"RU",)"
              R"("content-type":"application/json"},"body":{"b":1,"a":"ж"}})");
}

// std::nullopt leaves out the "body" key, while an empty object is sent as {}. "headers" is always
// present, even when empty.
TEST_F(EnvelopeTest, BodyKeyOnlyWhenThereIsABody) {
    const Json without = openedPlaintext(
        envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/v1/config")));
    EXPECT_FALSE(without.contains("body"));
    EXPECT_EQ(without["headers"], Json::object());
    const Json empty = openedPlaintext(
        envelope.seal(Json::object(), {}, QStringLiteral("POST"), QStringLiteral("/v1/pair")));
    ASSERT_TRUE(empty.contains("body"));
    EXPECT_EQ(empty["body"], Json::object());
}

TEST_F(EnvelopeTest, EverySealIsFresh) {
    const auto a = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/x"));
    const auto b = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/x"));
    // The same input sealed twice differs in its key bytes 1 to 32 and its nonce bytes 33 to 44.
    EXPECT_NE(a.body.mid(1, 32), b.body.mid(1, 32));    // ephemeral key
    EXPECT_NE(a.body.mid(33, 12), b.body.mid(33, 12));  // nonce
    EXPECT_NE(a.body, b.body);
}

TEST_F(EnvelopeTest, OpensTheServersReply) {
    const auto sealed = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/"));
    const auto request = openRequest(server.privateKey, sealed.body);

    // open returns the reply's status and its body when there is one; a 304 without a body yields
    // an empty optional, and an array body is kept.
    const auto ok = sealed.open(
        sealReply(request, R"({"status":200,"headers":{"etag":"v1"},"body":{"version":"v1"}})"));
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.body.has_value());
    EXPECT_EQ((*ok.body)["version"], "v1");

    const auto notModified = sealed.open(sealReply(request, R"({"status":304})"));
    EXPECT_EQ(notModified.status, 304);
    EXPECT_FALSE(notModified.body.has_value());

    const auto list = sealed.open(sealReply(request, R"({"status":200,"body":[1,2]})"));
    EXPECT_EQ(*list.body, Json::array({1, 2}));
}

TEST_F(EnvelopeTest, AnyFlippedByteOrForeignReplyFailsAuthentication) {
    const auto sealed = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/"));
    const auto request = openRequest(server.privateKey, sealed.body);
    const QByteArray reply = sealReply(request, R"({"status":200,"body":{}})");
    // Flipping the low bit of any single byte must make open throw EnvelopeAuthException.
    for (qsizetype i = 0; i < reply.size(); ++i) {
        QByteArray bad = reply;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_THROW((void)sealed.open(bad), EnvelopeAuthException) << "byte " << i;
    }
    // A genuine reply to another request (a replay) does not open here.
    const auto other = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/"));
    const QByteArray otherReply =
        sealReply(openRequest(server.privateKey, other.body), R"({"status":200})");
    EXPECT_THROW((void)sealed.open(otherReply), EnvelopeAuthException);
    EXPECT_NO_THROW((void)other.open(otherReply));
}

TEST_F(EnvelopeTest, MalformedRepliesAreFormatErrors) {
    const auto sealed = envelope.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/"));
    const auto request = openRequest(server.privateKey, sealed.body);
    // A 27-byte reply is rejected as a FormatException before any authentication is tried.
    try {
        (void)sealed.open(QByteArray(27, 'x'));
        ADD_FAILURE() << "27 bytes opened";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("короткий ответ"));
    }
    // Each of these plaintexts authenticates but fails as a format error: no JSON, no integer
    // status in range, headers that are not strings in an object, or invalid UTF-8.
    const char* plaintexts[] = {
        "",  // exactly 28 bytes: authentic, but no JSON
        "not json",
        "[1]",
        R"({"body":{}})",
        R"({"status":"200"})",
        R"({"status":200.5})",
        R"({"status":null})",
        R"({"status":99999999999})",
        R"({"status":200,"headers":{"a":1}})",
        R"({"status":200,"headers":[]})",
        "{\"status\":200,\"body\":\"\xff\"}",
    };
    for (const char* plaintext : plaintexts) {
        SCOPED_TRACE(plaintext);
        const QByteArray reply = sealReply(request, plaintext);
        EXPECT_THROW((void)sealed.open(reply), FormatException);
    }
    // 28 bytes is the sealed size of an empty plaintext, so 27 is just below the smallest possible
    // reply.
    EXPECT_EQ(sealReply(request, "").size(), 28);
}

// Empty text, too few bytes, text that is not base64, and 33 decoded bytes all give the same
// message; exactly 32 decoded bytes are accepted.
TEST(Envelope, KeyMustBe32Bytes) {
    for (const QString& key : {QString(), QStringLiteral("AAAA"), QStringLiteral("not base64!"),
                               QString::fromLatin1(QByteArray(33, 'k').toBase64())}) {
        SCOPED_TRACE(key.toStdString());
        try {
            (void)Envelope::fromBase64(key);
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("ключ конверта — 32 байта"));
        }
    }
    EXPECT_NO_THROW(
        (void)Envelope::fromBase64(QString::fromLatin1(QByteArray(32, 'k').toBase64())));
}
