/*
 * Checks the crypto wrappers against published vectors for authenticated encryption, X25519, HKDF,
 * Ed25519 and SHA-256. It then checks that altered or malformed input is refused and that the
 * streaming digest matches the one-shot digest.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"

using namespace nolvara;
using namespace nolvara::crypto;

namespace {
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}
// Returns the bytes from `from` to `to` inclusive, so range(0x80, 0x9f) is 32 bytes.
QByteArray range(int from, int to) {
    QByteArray out;
    for (int i = from; i <= to; ++i)
        out.append(char(i));
    return out;
}
}  // namespace

// Published test vectors: RFC 8439 2.8.2, RFC 7748 6.1, RFC 5869 A.1, RFC 8032 7.1 test 1.
TEST(Crypto, KnownAnswerVectors) {
    const QByteArray plaintext(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const QByteArray key = range(0x80, 0x9f);
    const QByteArray nonce = hex("070000004041424344454647");
    const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray sealed = chachaSeal(key, nonce, plaintext, aad);
    // The sealed output is the ciphertext followed by a 16-byte tag, so its first 16 and last 16
    // bytes are checked separately.
    EXPECT_EQ(sealed.left(16).toHex(), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(sealed.right(16).toHex(), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(chachaOpen(key, nonce, sealed, aad), plaintext);

    const QByteArray alice =
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(x25519PublicKey(alice).toHex(),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(x25519(alice, x25519PublicKey(bob)).toHex(),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    EXPECT_EQ(
        hkdfSha256(QByteArray(22, '\x0b'), range(0, 12), range(0xf0, 0xf9), 42).toHex(),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    const QByteArray secret =
        hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QByteArray pub = ed25519PublicKey(secret);
    EXPECT_EQ(pub.toHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing is deterministic, so the empty message has exactly one expected signature.
    const QByteArray sig = ed25519Sign(secret, {});
    EXPECT_EQ(
        sig.toHex(),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
        "9701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519Verify(pub, {}, sig));

    EXPECT_EQ(sha256("abc").toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, TamperingAndMalformedInputAreRefused) {
    const QByteArray key = randomBytes(32);
    const QByteArray nonce = randomBytes(12);
    const QByteArray sealed = chachaSeal(key, nonce, "secret", "head");
    // Flipping the low bit of any one byte, in the ciphertext or the tag, must make opening fail.
    for (int i = 0; i < sealed.size(); ++i) {
        QByteArray flipped = sealed;
        flipped[i] = char(flipped[i] ^ 0x01);
        EXPECT_FALSE(chachaOpen(key, nonce, flipped, "head").has_value()) << "byte " << i;
    }
    // Changed additional data, input shorter than a tag and a 31-byte key are refused as well.
    EXPECT_FALSE(chachaOpen(key, nonce, sealed, "Head").has_value());
    EXPECT_FALSE(chachaOpen(key, nonce, sealed.left(15), "head").has_value());
    EXPECT_FALSE(chachaOpen(key.left(31), nonce, sealed, "head").has_value());
    // An empty plaintext round-trips to an empty array, not to the empty optional that marks a
    // failure.
    EXPECT_EQ(chachaOpen(key, nonce, chachaSeal(key, nonce, {}, {}), {}), QByteArray());

    const KeyPair pair = ed25519Generate();
    const QByteArray sig = ed25519Sign(pair.privateKey, "message");
    EXPECT_TRUE(ed25519Verify(pair.publicKey, "message", sig));
    EXPECT_FALSE(ed25519Verify(pair.publicKey, "messagE", sig));
    EXPECT_FALSE(ed25519Verify(pair.publicKey, "message", sig.left(63)));
    EXPECT_FALSE(ed25519Verify(pair.publicKey.left(31), "message", sig));

    EXPECT_THROW((void)x25519(randomBytes(32), QByteArray(32, '\0')), CryptoException)
        << "a low-order peer key gives an all-zero secret";
    // A private key of the wrong length throws instead of returning a value.
    EXPECT_THROW((void)x25519(randomBytes(31), randomBytes(32)), CryptoException);
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(Crypto, StreamingDigestMatchesOneShot) {
    const QByteArray data = randomBytes(100000);
    Sha256 h;
    for (qsizetype at = 0; at < data.size(); at += 777)
        h.update(QByteArrayView(data).sliced(at, std::min<qsizetype>(777, data.size() - at)));
    EXPECT_EQ(h.final(), sha256(data));
}
