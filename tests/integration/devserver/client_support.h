#pragma once

// A plain HTTPS client and a test-side implementation of the sealed route for exercising the
// simulator from outside. The sealing here is written from the wire format alone, on the
// primitives of base/crypto, so it checks the server rather than agreeing with it by sharing
// code.

#include <httplib.h>

#include <QByteArray>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/crypto.h"
#include "support/devserver.h"

namespace nolvara::testing {

using Json = nlohmann::ordered_json;

// A client that trusts exactly the simulator's certificate and checks the host name.
inline std::unique_ptr<httplib::SSLClient> httpsClient(const DevServer& server, int port,
                                                       int readTimeoutSeconds = 15) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(server.certificatePath().toStdString().c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(5);
    client->set_read_timeout(readTimeoutSeconds);
    return client;
}

inline httplib::Headers bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
}

inline Json jsonOf(const httplib::Result& result) {
    return result ? Json::parse(result->body, nullptr, false) : Json();
}

// One sealed request and what is needed to open its reply.
struct SealedRequest {
    std::string bytes;
    QByteArray header;
    QByteArray replyKey;
};

inline QByteArray serverEnvelopeKey() {
    return QByteArray::fromBase64(settings::kEnvelopePublicKey);
}

inline SealedRequest sealRequest(const std::string& plaintext,
                                 const QByteArray& serverKey = serverEnvelopeKey()) {
    crypto::KeyPair ephemeral = crypto::x25519Generate();
    QByteArray shared = crypto::x25519(ephemeral.privateKey, serverKey);
    QByteArray keys =
        crypto::hkdfSha256(shared, ephemeral.publicKey + serverKey, settings::kEnvelopeLabel, 64);
    QByteArray nonce = crypto::randomBytes(12);
    QByteArray header = QByteArray(1, '\x01') + ephemeral.publicKey + nonce;
    QByteArray sealed =
        crypto::chachaSeal(keys.left(32), nonce, QByteArray::fromStdString(plaintext), header);
    QByteArray all = header + sealed;
    return SealedRequest{all.toStdString(), header, keys.mid(32, 32)};
}

inline SealedRequest sealRequest(const Json& plaintext) {
    return sealRequest(plaintext.dump());
}

// The reply's plaintext, or nothing when it does not authenticate for `request`.
inline std::optional<std::string> openReply(const SealedRequest& request,
                                            const std::string& reply) {
    if (reply.size() < 28)
        return std::nullopt;
    QByteArray bytes = QByteArray::fromStdString(reply);
    auto plain =
        crypto::chachaOpen(request.replyKey, bytes.left(12), bytes.mid(12), request.header);
    if (!plain)
        return std::nullopt;
    return plain->toStdString();
}

// Posts `request` to the CDN front's /v1/e.
inline httplib::Result postSealed(const DevServer& server, const SealedRequest& request) {
    return httpsClient(server, server.cdnPort())
        ->Post("/v1/e", request.bytes, "application/octet-stream");
}

// Seals {method, path, headers, body}, sends it and opens the answer; fails the test through
// an empty result when any step does not work.
inline std::optional<Json> sealedCall(const DevServer& server, const std::string& method,
                                      const std::string& path, const std::string& token = {},
                                      const std::optional<Json>& body = std::nullopt,
                                      Json headers = Json::object()) {
    if (!token.empty())
        headers["authorization"] = "Bearer " + token;
    if (body)
        headers["content-type"] = "application/json";
    Json plain = {{"method", method}, {"path", path}, {"headers", headers}};
    if (body)
        plain["body"] = *body;
    SealedRequest request = sealRequest(plain);
    auto result = postSealed(server, request);
    if (!result || result->status != 200)
        return std::nullopt;
    auto opened = openReply(request, result->body);
    if (!opened)
        return std::nullopt;
    Json reply = Json::parse(*opened, nullptr, false);
    if (reply.is_discarded())
        return std::nullopt;
    return reply;
}

}  // namespace nolvara::testing
