// libFuzzer target: opening sealed replies. The first input byte picks the mode:
//   even: the rest is a reply as it might arrive from the CDN (must fail authentication or be
//         malformed, never crash);
//   odd:  the rest is a reply plaintext, sealed properly for the request, so the JSON checks
//         behind the authentication get exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/envelope.h"
#include "base/build_settings.h"
#include "base/crypto.h"

namespace {

using namespace nolvara;

struct Fixture {
    crypto::KeyPair server = crypto::x25519Generate();
    Envelope envelope{server.publicKey};
    SealedRequest request = envelope.seal(Json{{"code", "ABCD"}}, {}, QStringLiteral("POST"),
                                          QStringLiteral("/v1/activate"));
    QByteArray header = request.body.first(Envelope::kHeaderSize);
    QByteArray replyKey;

    Fixture() {
        // The server's side of the key agreement, from the format.
        const QByteArray ephemeral = request.body.mid(1, 32);
        const QByteArray shared = crypto::x25519(server.privateKey, ephemeral);
        replyKey = crypto::hkdfSha256(shared, ephemeral + server.publicKey,
                                      QByteArray(settings::kEnvelopeLabel), 64)
                       .mid(32);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    QByteArray reply = rest;
    const bool sealedProperly = (data[0] & 1) != 0;
    if (sealedProperly) {
        const QByteArray nonce(12, '\x07');
        reply = nonce + crypto::chachaSeal(fixture.replyKey, nonce, rest, fixture.header);
    }
    try {
        const EnvelopeResponse response = fixture.request.open(reply);
        if (!sealedProperly) {
            std::abort();  // a forged reply opened
        }
        (void)response;
    } catch (const EnvelopeAuthException&) {
        if (sealedProperly) {
            std::abort();  // a genuine reply refused
        }
    } catch (const FormatException&) {
    }
    return 0;
}
