/*
 * Seals each control-server request for the CDN route and opens the matching reply. seal derives a
 * fresh pair of 32-byte keys from an ephemeral X25519 exchange with the server's static key and
 * encrypts the request JSON under the first key. It returns the sealed bytes with a ReplyOpener
 * that holds the second key and the request header. The opener decrypts the reply with that header
 * as associated data and checks its status and headers before handing back status and body, so a
 * reply opens only for the request that produced it.
 */
#include "api/envelope.h"

#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/lang.h"

#include <climits>

namespace nolvara {

namespace {

// The first byte of every request header. The header is this byte, the 32-byte ephemeral public
// key and the 12-byte nonce: 1 + 32 + 12 = 45 bytes, which is Envelope::kHeaderSize.
constexpr char kVersion = 1;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;

[[noreturn]] void badKey() {
    throw FormatException(QStringLiteral("ключ конверта — 32 байта"));
}

[[noreturn]] void badReply(const QString& why) {
    throw FormatException(QStringLiteral("непонятный запечатанный ответ: %1").arg(why));
}

// QString::toStdString yields UTF-8, the encoding the JSON strings carry.
std::string utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

EnvelopeAuthException::EnvelopeAuthException()
    : Error(tx("Сервер не прошёл проверку подлинности", "Server failed the authenticity check")) {}

QString EnvelopeAuthException::kind() const {
    return QStringLiteral("EnvelopeAuthException");
}

ReplyOpener::ReplyOpener(QByteArray header, QByteArray replyKey)
    : header_(std::move(header)), replyKey_(std::move(replyKey)) {}

EnvelopeResponse ReplyOpener::operator()(QByteArrayView reply) const {
    // A reply is a 12-byte nonce followed by the sealed data; anything shorter than kMinReplySize
    // is rejected before any decryption is tried.
    if (reply.size() < Envelope::kMinReplySize) {
        throw FormatException(QStringLiteral("короткий ответ"));
    }
    // The request header is the associated data, so a reply that was altered or sealed for another
    // request does not open and raises EnvelopeAuthException.
    const auto plain =
        crypto::chachaOpen(replyKey_, reply.first(kNonceSize), reply.sliced(kNonceSize), header_);
    if (!plain) {
        throw EnvelopeAuthException();
    }
    const Json doc = parseJson(*plain);
    if (!doc.is_object()) {
        badReply(QStringLiteral("не объект"));
    }
    const auto status = doc.find("status");
    if (status == doc.end() || !status->is_number_integer()) {
        badReply(QStringLiteral("нет status"));
    }
    // A status that does not fit an int cannot be carried on as one.
    const bool fits =
        status->is_number_unsigned()
            ? status->get<std::uint64_t>() <= std::uint64_t(INT_MAX)
            : status->get<std::int64_t>() >= INT_MIN && status->get<std::int64_t>() <= INT_MAX;
    // Example: an unsigned 3000000000 fails the first branch and -5 passes the second. Because of
    // this check, the int64 read below always fits the int cast.
    if (!fits) {
        badReply(QStringLiteral("неверный status"));
    }
    // headers may be absent or null. When present it must be an object of strings; its values are
    // only checked, never returned.
    if (const auto headers = doc.find("headers"); headers != doc.end() && !headers->is_null()) {
        if (!headers->is_object()) {
            badReply(QStringLiteral("headers не объект"));
        }
        for (const auto& value : *headers) {
            if (!value.is_string()) {
                badReply(QStringLiteral("заголовок не строка"));
            }
        }
    }
    EnvelopeResponse response;
    response.status = static_cast<int>(status->get<std::int64_t>());
    // The body is kept whatever its JSON type; the caller decides what to accept.
    if (const auto body = doc.find("body"); body != doc.end()) {
        response.body = *body;
    }
    return response;
}

Envelope::Envelope(QByteArray serverKey) : serverKey_(std::move(serverKey)) {
    if (serverKey_.size() != kKeySize) {
        badKey();
    }
}

Envelope Envelope::fromBase64(const QString& serverKey) {
    // Abort mode makes any character outside base64 a failure. A decoded length other than 32 is
    // left to the constructor's check.
    const auto decoded = QByteArray::fromBase64Encoding(serverKey.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        badKey();
    }
    return Envelope(*decoded);
}

SealedRequest Envelope::seal(const std::optional<Json>& body, const HeaderList& headers,
                             const QString& method, const QString& path) const {
    // The ephemeral key and the nonce are new on every call, so no two requests share keys.
    const crypto::KeyPair ephemeral = crypto::x25519Generate();
    const QByteArray shared = crypto::x25519(ephemeral.privateKey, serverKey_);
    // HKDF-SHA256 over the shared secret, with both public keys and the build's envelope label as
    // further inputs, yields 64 bytes. The first 32 seal this request; the last 32 become the
    // reply key.
    const QByteArray keys =
        crypto::hkdfSha256(shared, ephemeral.publicKey + serverKey_,
                           QByteArrayView(settings::kEnvelopeLabel), 2 * kKeySize);
    const QByteArray nonce = crypto::randomBytes(kNonceSize);

    QByteArray header;
    header.reserve(kHeaderSize);
    // The header is sent in the clear but also authenticated as associated data of the sealed
    // payload.
    header.append(kVersion).append(ephemeral.publicKey).append(nonce);

    // The plaintext is a JSON object with method, path and headers, plus body only when one is
    // given.
    Json plain = Json::object();
    plain["method"] = utf8(method);
    plain["path"] = utf8(path);
    Json headerObject = Json::object();
    for (const auto& [name, value] : headers) {
        headerObject[utf8(name)] = utf8(value);
    }
    plain["headers"] = std::move(headerObject);
    if (body) {
        plain["body"] = *body;
    }
    // The sent bytes are the header followed by the sealed plaintext. The opener keeps its own
    // copy of the header to authenticate the reply.
    QByteArray sealed = header;
    sealed.append(crypto::chachaSeal(keys.first(kKeySize), nonce, dumpJson(plain), header));
    return SealedRequest{std::move(sealed), ReplyOpener(header, keys.sliced(kKeySize))};
}

}  // namespace nolvara
