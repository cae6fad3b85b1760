/*
 * Opens a sealed request and seals its reply. The request's first 45 bytes are a version byte of
 * 1, a 32-byte ephemeral X25519 key and a 12-byte nonce. HKDF over the shared secret gives 64
 * bytes: the first half opens the request and the second half seals the reply, which is sent as
 * its own nonce followed by the ciphertext.
 */
#include "sealed_server.h"

#include "base/build_settings.h"
#include "base/crypto.h"

namespace nolvara::testing {

OpenedRequest openRequest(const QByteArray& serverPrivate, const QByteArray& sealed) {
    OpenedRequest out;
    // Input shorter than the header plus a 16-byte tag, or with another first byte, returns all
    // fields empty.
    if (sealed.size() < 45 + 16 || sealed[0] != 1) {
        return out;
    }
    out.header = sealed.first(45);
    const QByteArray ephemeral = sealed.mid(1, 32);
    const QByteArray nonce = sealed.mid(33, 12);
    const QByteArray serverPublic = crypto::x25519PublicKey(serverPrivate);
    const QByteArray shared = crypto::x25519(serverPrivate, ephemeral);
    // The HKDF salt is the ephemeral key followed by the server's public key.
    const QByteArray keys = crypto::hkdfSha256(shared, ephemeral + serverPublic,
                                               QByteArray(settings::kEnvelopeLabel), 64);
    out.replyKey = keys.mid(32);
    out.plaintext = crypto::chachaOpen(keys.first(32), nonce, sealed.mid(45), out.header)
                        .value_or(QByteArray());
    return out;
}

QByteArray sealReply(const OpenedRequest& request, const QByteArray& plaintext, QByteArray nonce) {
    if (nonce.isEmpty()) {
        nonce = crypto::randomBytes(12);
    }
    return nonce + crypto::chachaSeal(request.replyKey, nonce, plaintext, request.header);
}

}  // namespace nolvara::testing
