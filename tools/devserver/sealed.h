#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util.h"

namespace nolvara::devserver {

// The server's side of the sealed route. A sealed request is
//   version 1 (1 byte) | ephemeral X25519 key E (32) | nonce N (12) | ciphertext | tag (16)
// and its first 45 bytes are the additional data of both directions. The keys come from
// HKDF-SHA-256 over X25519(server key, E), salt E || server public key, info = the envelope
// label: the first 32 bytes open the request, the next 32 seal the reply. A sealed reply is
//   nonce (12) | ciphertext | tag (16).
inline constexpr size_t kSealedHeaderSize = 45;
inline constexpr size_t kSealTagSize = 16;
inline constexpr size_t kSealNonceSize = 12;

struct OpenedRequest {
    std::string header;    // the 45 header bytes
    std::string replyKey;  // 32 bytes
    std::string plaintext;
};

// The opened request, or nothing with the reason in `error` (too short, unknown version, a
// key that does not agree, or bytes that do not authenticate).
[[nodiscard]] std::optional<OpenedRequest> openSealedRequest(std::string_view sealed,
                                                             const std::string& serverPrivate,
                                                             const std::string& serverPublic,
                                                             std::string& error);

// Seals `plaintext` as the reply to `request` under a fresh nonce.
[[nodiscard]] std::string sealReply(const OpenedRequest& request, std::string_view plaintext);

// The request inside the envelope: an object with "method" and "path" strings, an optional
// "headers" object of strings and an optional "body" of any JSON value.
struct InnerRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::optional<Json> body;
};
[[nodiscard]] std::optional<InnerRequest> parseInnerRequest(const std::string& plaintext,
                                                            std::string& error);

}  // namespace nolvara::devserver
