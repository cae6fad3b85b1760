// The sealed route against an implementation that shares no code with ours: a Python script on
// python3-cryptography opens what Envelope seals and seals replies that Envelope must accept.
#include <gtest/gtest.h>

#include <QProcess>

#include "api/envelope.h"
#include "base/build_settings.h"
#include "base/crypto.h"

namespace nolvara {
namespace {

// Each Case pairs one request that Envelope seals (optional body, headers, method, path) with the
// exact JSON text the Python peer must recover from it and the reply JSON the peer seals back. The
// test seals every case and sends the hex bodies, the server's private key and the label to the
// script as one JSON job on standard input. It reads back, for each request, either the plaintext
// and a sealed reply or an error. Each reply is then opened with the SealedRequest that made its
// request, and must fail under a neighbouring one. The expected texts show the field order method,
// path, headers, body, with body absent when it is nullopt but present as {} for an empty object.
struct Case {
    std::optional<Json> body;
    HeaderList headers;
    const char* method;
    const char* path;
    const char* expectedPlaintext;
    const char* reply;
};

TEST(SealedPython, IndependentPeerOpensOurRequestsAndWeOpenItsReplies) {
    const crypto::KeyPair server = crypto::x25519Generate();
    const Envelope envelope(server.publicKey);
    const std::vector<Case> cases = {
        {std::nullopt,
         {},
         "GET",
         "/v1/config",
         R"({"method":"GET","path":"/v1/config","headers":{}})",
         R"({"status":304,"headers":{"etag":"\"v1\""}})"},
        {Json{{"code", "ABCD-EFGH-JKLM-NPQR"}, {"device", {{"name", "Ноутбук"}}}},
         {{QStringLiteral("X-Orvel-Country"), QStringLiteral("RU")},
          {QStringLiteral("content-type"), QStringLiteral("application/json")}},
         "POST",
         "/v1/activate",
         R"({"method":"POST","path":"/v1/activate","headers":{"X-Orvel-Country":"RU",)"
         R"("content-type":"application/json"},"body":{"code":"ABCD-EFGH-JKLM-NPQR",)"
         R"("device":{"name":"Ноутбук"}}})",
         R"({"status":200,"body":{"device_id":"d1","note":"привет"}})"},
        {Json::object(),
         {{QStringLiteral("authorization"), QStringLiteral("Bearer t")}},
         "POST",
         "/v1/pair",
         R"({"method":"POST","path":"/v1/pair","headers":{"authorization":"Bearer t"},"body":{}})",
         R"({"status":401,"body":{"error":"unauthorized"}})"},
    };

    // Holds each SealedRequest so its reply can be opened later by the same object; index i
    // matches cases[i] and results[i].
    std::vector<SealedRequest> sealed;
    Json job = {{"server_private", server.privateKey.toHex().toStdString()},
                {"label", settings::kEnvelopeLabel},
                {"requests", Json::array()}};
    for (const Case& c : cases) {
        sealed.push_back(envelope.seal(c.body, c.headers, QString::fromUtf8(c.method),
                                       QString::fromUtf8(c.path)));
        job["requests"].push_back(
            {{"sealed", sealed.back().body.toHex().toStdString()}, {"reply", c.reply}});
    }
    // A request sealed to another server key must not open.
    const Envelope stranger(crypto::x25519Generate().publicKey);
    // Appended last, so its result is always results.back() and the case indices stay aligned.
    job["requests"].push_back(
        {{"sealed", stranger.seal(std::nullopt, {}, QStringLiteral("GET"), QStringLiteral("/"))
                        .body.toHex()
                        .toStdString()},
         {"reply", "{}"}});

    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral(NOLVARA_SEALED_CHECK_SCRIPT)});
    ASSERT_TRUE(python.waitForStarted());
    python.write(dumpJson(job));
    python.closeWriteChannel();
    // A nonzero exit fails at once and prints the script's standard error.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const Json answer = parseJson(python.readAllStandardOutput());

    EXPECT_EQ(answer["server_public"], server.publicKey.toHex().toStdString());
    const Json& results = answer["results"];
    // One result per case plus one for the stranger request, in the order they were sent.
    ASSERT_EQ(results.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        ASSERT_TRUE(results[i].contains("plaintext")) << results[i].dump();
        EXPECT_EQ(results[i]["plaintext"], cases[i].expectedPlaintext);
        const QByteArray reply =
            QByteArray::fromHex(QByteArray::fromStdString(results[i]["sealed_reply"]));
        const EnvelopeResponse opened = sealed[i].open(reply);
        const Json expected = parseJson(QByteArray(cases[i].reply));
        EXPECT_EQ(opened.status, expected["status"].get<int>());
        // Both sides map a missing body to null, so the 304 case, which has no body, compares null
        // with null.
        EXPECT_EQ(opened.body.value_or(Json()), expected.value("body", Json()));
        // The reply belongs to its request only.
        EXPECT_THROW((void)sealed[(i + 1) % cases.size()].open(reply), EnvelopeAuthException);
    }
    // The stranger's request must come back as an error entry, not as a plaintext.
    EXPECT_TRUE(results.back().contains("error"));
}

}  // namespace
}  // namespace nolvara
