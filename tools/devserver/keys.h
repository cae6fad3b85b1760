#pragma once

#include <string>

namespace nolvara::devserver {

// The simulator's key material, read from one folder:
//   tls-key.pem, tls-cert.pem   the certificate both HTTPS listeners present
//   envelope-key.pem            X25519 private key of the sealed route
//   update-key.pem              Ed25519 private key that signs update offers
struct KeyMaterial {
    std::string certPath;
    std::string keyPath;
    std::string envelopePrivate;  // 32 raw bytes
    std::string envelopePublic;   // 32 raw bytes
    std::string updatePrivate;    // 32 raw bytes
    std::string updatePublic;     // 32 raw bytes
    // "sha256/" + base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo.
    std::string pin;
};

// Throws std::runtime_error naming the file that is missing or malformed.
[[nodiscard]] KeyMaterial loadKeys(const std::string& dir);

}  // namespace nolvara::devserver
