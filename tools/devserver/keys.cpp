/*
 * Loads the simulator's TLS, envelope and update key material from one folder into a KeyMaterial.
 * loadKeys checks that the TLS key file opens, computes the certificate pin, then reads the X25519
 * and Ed25519 private keys as 32 raw bytes and derives each public key from those bytes. The
 * helpers hold files and OpenSSL objects in unique_ptrs with custom deleters, so they are released
 * on every throw. Each failure becomes a std::runtime_error that names the file.
 */
#include "keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "util.h"

namespace nolvara::devserver {

namespace {

// Deleters for the C handles, so unique_ptr closes or frees them on normal return and on every
// throw.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<FILE, FileClose> open(const std::string& path) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw std::runtime_error("cannot read " + path);
    return file;
}

// Rejects the key unless OpenSSL's key id equals type. length goes in as the buffer size and comes
// back as the bytes written, so any size other than 32 throws.
std::string rawPrivateKey(const std::string& path, int type) {
    auto file = open(path);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != type)
        throw std::runtime_error(path + ": not a PEM private key of the expected type");
    std::string raw(32, '\0');
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                     &length) != 1 ||
        length != 32) {
        throw std::runtime_error(path + ": unreadable private key");
    }
    return raw;
}

// Rebuilds a key from the raw private bytes and asks OpenSSL for the matching raw public key. A
// null key, for example from input of the wrong size, throws the same error.
std::string rawPublicKey(const std::string& privateKey, int type) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        type, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
        privateKey.size()));
    std::string raw(32, '\0');
    size_t length = raw.size();
    if (!key ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1 ||
        length != 32) {
        throw std::runtime_error("cannot derive a public key");
    }
    return raw;
}

std::string certificatePin(const std::string& path) {
    auto file = open(path);
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert)
        throw std::runtime_error(path + ": not a PEM certificate");
    // Given a null pointer, i2d_PUBKEY allocates the DER buffer itself, so it is copied into spki
    // before OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (length <= 0)
        throw std::runtime_error(path + ": unreadable public key");
    std::string spki(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return "sha256/" + toBase64(sha256(spki));
}

}  // namespace

KeyMaterial loadKeys(const std::string& dir) {
    KeyMaterial keys;
    keys.certPath = dir + "/tls-cert.pem";
    keys.keyPath = dir + "/tls-key.pem";
    open(keys.keyPath);  // a clear message now rather than a failed TLS listener later
    keys.pin = certificatePin(keys.certPath);
    keys.envelopePrivate = rawPrivateKey(dir + "/envelope-key.pem", EVP_PKEY_X25519);
    keys.envelopePublic = rawPublicKey(keys.envelopePrivate, EVP_PKEY_X25519);
    keys.updatePrivate = rawPrivateKey(dir + "/update-key.pem", EVP_PKEY_ED25519);
    keys.updatePublic = rawPublicKey(keys.updatePrivate, EVP_PKEY_ED25519);
    return keys;
}

}  // namespace nolvara::devserver
