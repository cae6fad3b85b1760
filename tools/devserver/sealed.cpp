/*
 * Opens a sealed request on the server side, seals the reply to it, and parses the JSON request
 * inside. openSealedRequest checks the length and version, then derives 64 bytes of key material
 * from the X25519 shared secret. It opens the body with the first half and keeps the second half,
 * together with the header, in OpenedRequest. sealReply must be given that same OpenedRequest, so
 * the reply is bound to the request's header and key. parseInnerRequest then works on the opened
 * plaintext.
 */
#include "sealed.h"

#include <QByteArray>

#include "base/build_settings.h"
#include "base/crypto.h"

namespace nolvara::devserver {

namespace {

// The view borrows the caller's bytes without copying. It stays valid only while `s` lives, which
// holds for every call here because each use finishes within one expression.
QByteArrayView view(std::string_view s) {
    return QByteArrayView(s.data(), static_cast<qsizetype>(s.size()));
}

std::string stdbytes(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace

std::optional<OpenedRequest> openSealedRequest(std::string_view sealed,
                                               const std::string& serverPrivate,
                                               const std::string& serverPublic,
                                               std::string& error) {
    // The minimum is 61 bytes, the 45-byte header plus a 16-byte tag, so an empty ciphertext still
    // passes this check.
    if (sealed.size() < kSealedHeaderSize + kSealTagSize) {
        error = "sealed request too short";
        return std::nullopt;
    }
    if (static_cast<unsigned char>(sealed[0]) != 1) {
        error = "unknown envelope version";
        return std::nullopt;
    }
    // The offsets follow the layout: byte 0 is the version, bytes 1–32 the ephemeral key and bytes
    // 33–44 the nonce. The header slice covers all three and is the additional data.
    std::string_view ephemeral = sealed.substr(1, 32);
    std::string_view nonce = sealed.substr(33, kSealNonceSize);
    std::string_view header = sealed.substr(0, kSealedHeaderSize);
    OpenedRequest opened;
    try {
        QByteArray shared = crypto::x25519(view(serverPrivate), view(ephemeral));
        // The salt is the ephemeral key followed by the server public key, in that order.
        QByteArray salt = view(ephemeral).toByteArray() + view(serverPublic).toByteArray();
        // Bytes 0–31 open this request and bytes 32–63 become the reply key.
        QByteArray keys = crypto::hkdfSha256(shared, salt, settings::kEnvelopeLabel, 64);
        // The ciphertext slice starts after the header and includes the trailing tag, so changing
        // even one header byte also makes authentication fail.
        auto plain = crypto::chachaOpen(keys.left(32), view(nonce),
                                        view(sealed.substr(kSealedHeaderSize)), view(header));
        if (!plain) {
            error = "sealed request does not authenticate";
            return std::nullopt;
        }
        opened.plaintext = stdbytes(*plain);
        opened.replyKey = stdbytes(keys.mid(32, 32));
    } catch (const crypto::CryptoException& e) {
        error = e.what();
        return std::nullopt;
    }
    // The header is kept so that sealReply can use the same 45 bytes as its additional data.
    opened.header = std::string(header);
    return opened;
}

std::string sealReply(const OpenedRequest& request, std::string_view plaintext) {
    // A fresh random nonce is drawn on each call and sent in front of the ciphertext, so the
    // client can open the reply.
    QByteArray nonce = crypto::randomBytes(static_cast<int>(kSealNonceSize));
    QByteArray sealed =
        crypto::chachaSeal(view(request.replyKey), nonce, view(plaintext), view(request.header));
    // The result is the 12-byte nonce followed by chachaSeal's ciphertext and tag.
    return stdbytes(nonce + sealed);
}

std::optional<InnerRequest> parseInnerRequest(const std::string& plaintext, std::string& error) {
    // Parsing without exceptions returns a discarded value for malformed text, which the next
    // check rejects.
    Json doc = Json::parse(plaintext, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "sealed plaintext is not a JSON object";
        return std::nullopt;
    }
    InnerRequest inner;
    auto method = doc.find("method");
    auto path = doc.find("path");
    if (method == doc.end() || !method->is_string() || path == doc.end() || !path->is_string()) {
        error = "sealed request without method or path";
        return std::nullopt;
    }
    inner.method = method->get<std::string>();
    inner.path = path->get<std::string>();
    // An empty path, or one such as "api/x", is rejected; only paths beginning with '/' pass.
    if (inner.path.empty() || inner.path.front() != '/') {
        error = "sealed request path must start with /";
        return std::nullopt;
    }
    // A "headers" value of null counts as absent, while any other non-object value is an error.
    if (auto headers = doc.find("headers"); headers != doc.end() && !headers->is_null()) {
        if (!headers->is_object()) {
            error = "sealed request headers must be an object";
            return std::nullopt;
        }
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) {
                error = "sealed request header values must be strings";
                return std::nullopt;
            }
            // Fields are added in the object's key order, which ordered_json preserves from the
            // text.
            inner.headers.emplace_back(name, value.get<std::string>());
        }
    }
    // Any JSON value is kept, including an explicit null, so a present null body differs from a
    // missing one.
    if (auto body = doc.find("body"); body != doc.end())
        inner.body = *body;
    return inner;
}

}  // namespace nolvara::devserver
