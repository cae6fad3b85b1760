#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>

#include "base/errors.h"

// Thin RAII wrappers over OpenSSL 3 for the primitives the client uses. No primitive is written
// by hand here; every function either succeeds or raises CryptoException (verification and
// decryption report failure through their result instead).
namespace nolvara::crypto {

class CryptoException final : public Error {
public:
    explicit CryptoException(QString message);
    [[nodiscard]] QString kind() const override;
};

// Bytes from the operating system's secure random source.
[[nodiscard]] QByteArray randomBytes(int count);

[[nodiscard]] QByteArray sha256(QByteArrayView data);

// Streaming SHA-256 for large files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(QByteArrayView data);
    // The 32-byte digest; the object cannot be updated afterwards.
    [[nodiscard]] QByteArray final();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

[[nodiscard]] QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

// HKDF (RFC 5869) with HMAC-SHA-256: extract and expand to `length` bytes.
[[nodiscard]] QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info,
                                    int length);

struct KeyPair {
    QByteArray privateKey;  // 32 raw bytes
    QByteArray publicKey;   // 32 raw bytes
};

// X25519 (RFC 7748).
[[nodiscard]] KeyPair x25519Generate();
[[nodiscard]] QByteArray x25519PublicKey(QByteArrayView privateKey);
// The shared secret; raises when a key is malformed or the result is all zeros.
[[nodiscard]] QByteArray x25519(QByteArrayView privateKey, QByteArrayView peerPublicKey);

// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag appended.
[[nodiscard]] QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce,
                                    QByteArrayView plaintext, QByteArrayView aad);
// The plaintext, or nothing when the key, nonce, tag or data do not authenticate.
[[nodiscard]] std::optional<QByteArray> chachaOpen(QByteArrayView key, QByteArrayView nonce,
                                                   QByteArrayView sealed, QByteArrayView aad);

// Ed25519 (RFC 8032).
[[nodiscard]] KeyPair ed25519Generate();
[[nodiscard]] QByteArray ed25519PublicKey(QByteArrayView privateKey);
[[nodiscard]] QByteArray ed25519Sign(QByteArrayView privateKey, QByteArrayView message);
// False on any malformed input or a signature that does not verify.
[[nodiscard]] bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message,
                                 QByteArrayView signature);

}  // namespace nolvara::crypto
