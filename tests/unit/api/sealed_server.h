#pragma once

#include <QByteArray>

// The server's side of the sealed route, written here from the format alone (on the crypto
// primitives, not on Envelope), so that the tests check Envelope against an independent peer.
namespace nolvara::testing {

struct OpenedRequest {
    QByteArray plaintext;
    QByteArray header;    // the 45 bytes that are also the additional data
    QByteArray replyKey;  // bytes 32..63 of the derived keys
};

// Opens a sealed request with the server's private key; plaintext empty when it does not open.
[[nodiscard]] OpenedRequest openRequest(const QByteArray& serverPrivate, const QByteArray& sealed);

// Seals a reply for that request with the given (or a random) nonce.
[[nodiscard]] QByteArray sealReply(const OpenedRequest& request, const QByteArray& plaintext,
                                   QByteArray nonce = {});

}  // namespace nolvara::testing
