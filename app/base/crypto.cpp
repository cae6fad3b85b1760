/*
 * Wraps the OpenSSL EVP interfaces for hashing, HMAC, HKDF, X25519, ChaCha20-Poly1305 and Ed25519
 * over QByteArray data. Each OpenSSL object is held in a unique_ptr with a matching deleter, so it
 * is freed on every path, including exceptions raised by fail(). X25519 and Ed25519 share the same
 * helpers for raw 32-byte key import, public key export and key generation. Hard failures throw
 * CryptoException, while chachaOpen and ed25519Verify report a bad input through their result.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace nolvara::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Builds the message "crypto: <what> failed" from the step name.
[[noreturn]] void fail(const char* what) {
    throw CryptoException(QStringLiteral("crypto: %1 failed").arg(QString::fromLatin1(what)));
}

// OpenSSL takes unsigned char buffers, while QByteArray exposes char.
const unsigned char* bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}
unsigned char* bytes(QByteArray& v) {
    return reinterpret_cast<unsigned char*>(v.data());
}

// Requires an exact length, and the message carries both sizes: a 31-byte private key gives
// "private key must be 32 bytes, got 31".
void requireSize(QByteArrayView v, qsizetype size, const char* what) {
    if (v.size() != size) {
        throw CryptoException(QStringLiteral("crypto: %1 must be %2 bytes, got %3")
                                  .arg(QString::fromLatin1(what))
                                  .arg(size)
                                  .arg(v.size()));
    }
}

// The type selects X25519 or Ed25519; the length is checked before import, so a wrongly sized key
// throws before OpenSSL sees it.
Pkey rawPrivate(int type, QByteArrayView key) {
    requireSize(key, 32, "private key");
    Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), 32));
    if (!pkey)
        fail("private key import");
    return pkey;
}

Pkey rawPublic(int type, QByteArrayView key) {
    requireSize(key, 32, "public key");
    Pkey pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), 32));
    if (!pkey)
        fail("public key import");
    return pkey;
}

// `len` is both the buffer size passed in and the written size returned; anything but 32 is
// treated as failure.
QByteArray publicOf(EVP_PKEY* pkey) {
    QByteArray out(32, '\0');
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(pkey, bytes(out), &len) != 1 || len != 32)
        fail("public key");
    return out;
}

// The raw pointer is given to Pkey only after keygen succeeds; both halves are then exported as
// raw bytes.
KeyPair generate(int type) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        fail("key generation");
    }
    Pkey pkey(raw);
    KeyPair pair;
    pair.privateKey = QByteArray(32, '\0');
    size_t len = 32;
    if (EVP_PKEY_get_raw_private_key(pkey.get(), bytes(pair.privateKey), &len) != 1) {
        fail("private key export");
    }
    pair.publicKey = publicOf(pkey.get());
    return pair;
}

}  // namespace

CryptoException::CryptoException(QString message) : Error(std::move(message)) {}
QString CryptoException::kind() const {
    return QStringLiteral("CryptoException");
}

QByteArray randomBytes(int count) {
    // A count of 0 returns an empty array without calling RAND_bytes.
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        fail("random");
    return out;
}

QByteArray sha256(QByteArrayView data) {
    Sha256 h;
    h.update(data);
    return h.final();
}

// Keeps the OpenSSL digest context out of the header.
struct Sha256::Ctx {
    MdCtx md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    // The digest is set up in the constructor, so a failure throws at construction rather than at
    // the first update.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
        fail("sha256 init");
    }
}
Sha256::~Sha256() = default;

void Sha256::update(QByteArrayView data) {
    // Empty views are skipped without calling OpenSSL.
    if (!data.isEmpty() && EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) {
        fail("sha256 update");
    }
}

QByteArray Sha256::final() {
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), bytes(out), &len) != 1 || len != 32) {
        fail("sha256 final");
    }
    return out;
}

// EVP_Q_mac computes the HMAC in one call and returns null on failure; a result length other than
// 32 also fails.
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
    QByteArray out(32, '\0');
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), bytes(data),
                   data.size(), bytes(out), out.size(), &len) ||
        len != 32) {
        fail("hmac");
    }
    return out;
}

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        fail("hkdf fetch");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        fail("hkdf context");
    // A mutable array because the parameter constructor takes char*.
    char digest[] = "SHA256";
    // OpenSSL's parameter API takes non-const pointers; it does not write through them.
    auto* k = const_cast<char*>(ikm.data());
    auto* s = const_cast<char*>(salt.data());
    auto* i = const_cast<char*>(info.data());
    // The list ends with the end marker; every octet string takes its length from its view.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k, ikm.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s, salt.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size()),
                           OSSL_PARAM_construct_end()};
    // `length` alone fixes how many bytes are derived.
    QByteArray out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1)
        fail("hkdf");
    return out;
}

KeyPair x25519Generate() {
    return generate(EVP_PKEY_X25519);
}

QByteArray x25519PublicKey(QByteArrayView privateKey) {
    return publicOf(rawPrivate(EVP_PKEY_X25519, privateKey).get());
}

QByteArray x25519(QByteArrayView privateKey, QByteArrayView peerPublicKey) {
    // Both keys go through the size checks first, so a wrongly sized key throws before derivation
    // starts.
    Pkey own = rawPrivate(EVP_PKEY_X25519, privateKey);
    Pkey peer = rawPublic(EVP_PKEY_X25519, peerPublicKey);
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    QByteArray out(32, '\0');
    size_t len = 32;
    // OpenSSL refuses an all-zero shared secret (a low-order peer key) in derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != 32) {
        fail("x25519");
    }
    return out;
}

QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView aad) {
    requireSize(key, 32, "key");
    requireSize(nonce, 12, "nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // ChaCha20 is a stream cipher, so the ciphertext is as long as the plaintext, followed by a
    // 16-byte tag; a 5-byte plaintext seals to 21 bytes.
    QByteArray out(plaintext.size() + 16, '\0');
    int len = 0;
    int total = 0;
    // The AAD is fed with a null output buffer before any plaintext, which is the order AEAD input
    // requires.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) !=
            1 ||
        (!aad.isEmpty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), int(plaintext.size())) !=
            1) {
        fail("seal");
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1)
        fail("seal final");
    total += len;
    // The tag is written straight after the ciphertext bytes.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, bytes(out) + total) != 1) {
        fail("seal tag");
    }
    out.resize(total + 16);
    return out;
}

std::optional<QByteArray> chachaOpen(QByteArrayView key, QByteArrayView nonce,
                                     QByteArrayView sealed, QByteArrayView aad) {
    // Wrongly sized input returns nothing instead of throwing, unlike chachaSeal; anything shorter
    // than a tag cannot be opened.
    if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) {
        return std::nullopt;
    }
    // The last 16 bytes are the tag: a 21-byte input gives a 5-byte body.
    const qsizetype bodySize = sealed.size() - 16;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(bodySize, '\0');
    // Copied into a mutable buffer because the control call takes a non-const pointer.
    QByteArray tag = sealed.sliced(bodySize).toByteArray();
    int len = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) !=
            1 ||
        (!aad.isEmpty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(sealed), int(bodySize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) {
        return std::nullopt;
    }
    int finalLen = 0;
    // The tag is checked here; on a mismatch the decrypted bytes are wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &finalLen) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

KeyPair ed25519Generate() {
    return generate(EVP_PKEY_ED25519);
}

QByteArray ed25519PublicKey(QByteArrayView privateKey) {
    return publicOf(rawPrivate(EVP_PKEY_ED25519, privateKey).get());
}

QByteArray ed25519Sign(QByteArrayView privateKey, QByteArrayView message) {
    Pkey key = rawPrivate(EVP_PKEY_ED25519, privateKey);
    MdCtx ctx(EVP_MD_CTX_new());
    QByteArray sig(64, '\0');
    size_t len = 64;
    // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
    // arguments.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1 ||
        len != 64) {
        fail("ed25519 sign");
    }
    return sig;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    // Wrong sizes, a failed key import or a bad signature all give false; this function never
    // throws for bad input.
    if (publicKey.size() != 32 || signature.size() != 64) {
        return false;
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), 32));
    MdCtx ctx(EVP_MD_CTX_new());
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), bytes(signature), 64, bytes(message), message.size()) == 1;
}

}  // namespace nolvara::crypto
